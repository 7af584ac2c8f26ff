#include "platform/logstream/sim/fake_log_stream_launcher.h"

#include <csignal>

namespace tavrel {

class FakeLogStreamProcess final : public LogStreamProcess {
 public:
  FakeLogStreamProcess(std::shared_ptr<FakeLogStreamLauncher::Child> child, bool exitOnTerminate)
      : child_(std::move(child)), exitOnTerminate_(exitOnTerminate) {}
  ~FakeLogStreamProcess() override {
    {
      std::lock_guard guard(child_->mutex_);
      child_->held_ = false;
      child_->handlers_.standardOutput = nullptr;
      child_->handlers_.standardError = nullptr;
      child_->handlers_.terminated = nullptr;
    }
    terminate();
  }
  int pid() const override { return child_->pid(); }
  void terminate() override {
    {
      std::lock_guard guard(child_->mutex_);
      if (!child_->running_) return;
      child_->terminated_ = true;
    }
    if (exitOnTerminate_) child_->exit(SIGTERM);
  }

 private:
  std::shared_ptr<FakeLogStreamLauncher::Child> child_;
  bool exitOnTerminate_;
};

bool FakeLogStreamLauncher::Child::isRunning() const {
  std::lock_guard guard(mutex_);
  return running_;
}

bool FakeLogStreamLauncher::Child::wasTerminated() const {
  std::lock_guard guard(mutex_);
  return terminated_;
}

bool FakeLogStreamLauncher::Child::isHeld() const {
  std::lock_guard guard(mutex_);
  return held_;
}

void FakeLogStreamLauncher::Child::writeOutput(std::string_view chunk) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard guard(mutex_);
    if (!running_) return;
    handler = handlers_.standardOutput;
  }
  if (handler) handler(chunk);
}

void FakeLogStreamLauncher::Child::writeError(std::string_view chunk) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard guard(mutex_);
    if (!running_) return;
    handler = handlers_.standardError;
  }
  if (handler) handler(chunk);
}

void FakeLogStreamLauncher::Child::exit(int status) {
  std::function<void(int)> handler;
  {
    std::lock_guard guard(mutex_);
    if (!running_) return;
    running_ = false;
    handler = std::move(handlers_.terminated);
    handlers_ = {};
  }
  if (handler) handler(status);
}

std::expected<std::unique_ptr<LogStreamProcess>, std::error_code> FakeLogStreamLauncher::launch(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    LogStreamProcessHandlers handlers) {
  auto child = std::make_shared<Child>();
  child->program_ = program;
  child->arguments_ = arguments;
  child->handlers_ = std::move(handlers);
  bool exitOnTerminate = true;
  {
    std::lock_guard guard(mutex_);
    if (launchError_) return std::unexpected(*launchError_);
    child->pid_ = nextPid_++;
    exitOnTerminate = exitOnTerminate_;
    children_.push_back(child);
  }
  return std::make_unique<FakeLogStreamProcess>(child, exitOnTerminate);
}

std::optional<std::filesystem::path> FakeLogStreamLauncher::executablePath(int pid) const {
  std::lock_guard guard(mutex_);
  for (const auto& child : children_) {
    if (child->pid() == pid && child->isRunning()) return child->program();
  }
  if (auto it = executables_.find(pid); it != executables_.end()) return it->second;
  return std::nullopt;
}

bool FakeLogStreamLauncher::sendTerminate(int pid) {
  std::shared_ptr<Child> target;
  {
    std::lock_guard guard(mutex_);
    signalled_.push_back(pid);
    for (const auto& child : children_) {
      if (child->pid() == pid) target = child;
    }
  }
  if (target) {
    {
      std::lock_guard guard(target->mutex_);
      target->terminated_ = true;
    }
    target->exit(SIGTERM);
  }
  return true;
}

void FakeLogStreamLauncher::failLaunches(std::optional<std::error_code> error) {
  std::lock_guard guard(mutex_);
  launchError_ = error;
}

void FakeLogStreamLauncher::setExitOnTerminate(bool exits) {
  std::lock_guard guard(mutex_);
  exitOnTerminate_ = exits;
}

void FakeLogStreamLauncher::setExecutable(int pid, std::filesystem::path program) {
  std::lock_guard guard(mutex_);
  executables_[pid] = std::move(program);
}

std::vector<std::shared_ptr<FakeLogStreamLauncher::Child>> FakeLogStreamLauncher::children() const {
  std::lock_guard guard(mutex_);
  return children_;
}

std::shared_ptr<FakeLogStreamLauncher::Child> FakeLogStreamLauncher::lastChild() const {
  std::lock_guard guard(mutex_);
  return children_.empty() ? nullptr : children_.back();
}

std::vector<int> FakeLogStreamLauncher::signalled() const {
  std::lock_guard guard(mutex_);
  return signalled_;
}

}  // namespace tavrel

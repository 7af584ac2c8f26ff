#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/logstream/log_stream_process.h"

namespace tavrel {

// An in-process stand-in for log-streaming children, driven by the test: what a child writes
// and when it exits. Handlers run on the thread that drives the fake, synchronously.
class FakeLogStreamLauncher final : public LogStreamLauncher {
 public:
  // One launched child. Its handlers stop once it has exited or its owner let it go.
  class Child {
   public:
    int pid() const { return pid_; }
    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    bool isRunning() const;
    bool wasTerminated() const;
    // Whether the owner still holds the process object.
    bool isHeld() const;

    void writeOutput(std::string_view chunk);
    void writeError(std::string_view chunk);
    // The child exits with `status` (an exit code or a signal number).
    void exit(int status);

   private:
    friend class FakeLogStreamLauncher;
    friend class FakeLogStreamProcess;
    mutable std::mutex mutex_;
    int pid_ = 0;
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
    LogStreamProcessHandlers handlers_;
    bool running_ = true;
    bool terminated_ = false;
    bool held_ = true;
  };

  std::expected<std::unique_ptr<LogStreamProcess>, std::error_code> launch(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      LogStreamProcessHandlers handlers) override;
  std::optional<std::filesystem::path> executablePath(int pid) const override;
  bool sendTerminate(int pid) override;

  // The next launches fail with this error, until cleared with nullopt.
  void failLaunches(std::optional<std::error_code> error);
  // A terminate request makes the child exit with SIGTERM's number at once (the default), or
  // leaves it running until the test calls exit().
  void setExitOnTerminate(bool exits);
  // What executablePath answers for a process that is not one of this fake's children.
  void setExecutable(int pid, std::filesystem::path program);

  std::vector<std::shared_ptr<Child>> children() const;
  std::shared_ptr<Child> lastChild() const;
  // Process ids given to sendTerminate, in order.
  std::vector<int> signalled() const;

 private:
  friend class FakeLogStreamProcess;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Child>> children_;
  std::map<int, std::filesystem::path> executables_;
  std::vector<int> signalled_;
  std::optional<std::error_code> launchError_;
  bool exitOnTerminate_ = true;
  int nextPid_ = 40000;
};

}  // namespace tavrel

#include "platform/logstream/linux/posix_log_stream_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavrel {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Shared by the process object and its reader thread, which outlives the object when needed.
struct ChildState {
  std::mutex mutex;
  LogStreamProcessHandlers handlers;  // cleared when the owner lets go
  pid_t pid = -1;
  bool exited = false;  // set before the child is reaped, so its pid is never signalled after
};

class PosixLogStreamProcess final : public LogStreamProcess {
 public:
  explicit PosixLogStreamProcess(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  ~PosixLogStreamProcess() override {
    {
      std::lock_guard guard(state_->mutex);
      state_->handlers = {};
    }
    terminate();
  }

  int pid() const override { return state_->pid; }

  void terminate() override {
    std::lock_guard guard(state_->mutex);
    if (!state_->exited) ::kill(state_->pid, SIGTERM);
  }

 private:
  std::shared_ptr<ChildState> state_;
};

template <class Member>
void call(ChildState& state, Member member, std::string_view chunk) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard guard(state.mutex);
    handler = state.handlers.*member;
  }
  if (handler) handler(chunk);
}

// Reads until both pipes end or the child is known to have exited (then what is left in the
// pipes is drained without waiting), reaps the child and reports its status.
void serve(std::shared_ptr<ChildState> state, int out, int err, int pidfd) {
  std::array<char, 64 * 1024> buffer;
  int fds[2] = {out, err};
  auto readOnce = [&](int index) {
    while (true) {
      const ssize_t n = ::read(fds[index], buffer.data(), buffer.size());
      if (n > 0) {
        call(*state, index == 0 ? &LogStreamProcessHandlers::standardOutput : &LogStreamProcessHandlers::standardError,
             std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      ::close(fds[index]);  // end of the pipe, or an error that ends it
      fds[index] = -1;
      return false;
    }
  };
  bool childGone = false;
  while ((fds[0] >= 0 || fds[1] >= 0) && !childGone) {
    std::array<pollfd, 3> polled{};
    nfds_t count = 0;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      slot[i] = static_cast<int>(count);
      polled[count++] = pollfd{fds[i], POLLIN, 0};
    }
    const int pidSlot = pidfd >= 0 ? static_cast<int>(count) : -1;
    if (pidfd >= 0) polled[count++] = pollfd{pidfd, POLLIN, 0};
    if (::poll(polled.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (slot[i] >= 0 && polled[static_cast<std::size_t>(slot[i])].revents != 0) readOnce(i);
    }
    if (pidSlot >= 0 && polled[static_cast<std::size_t>(pidSlot)].revents != 0) childGone = true;
  }
  for (int i = 0; i < 2; ++i) {
    while (fds[i] >= 0 && readOnce(i)) {
    }
    if (fds[i] >= 0) ::close(fds[i]);
  }
  if (pidfd >= 0) ::close(pidfd);

  // Wait without reaping, mark the child gone, then reap: terminate() never signals a pid that
  // the system may already have handed to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard guard(state->mutex);
    state->exited = true;
  }
  int status = 0;
  while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  std::function<void(int)> terminated;
  {
    std::lock_guard guard(state->mutex);
    terminated = std::move(state->handlers.terminated);
    state->handlers = {};
  }
  if (terminated) terminated(code);
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

std::expected<std::unique_ptr<LogStreamProcess>, std::error_code> PosixLogStreamLauncher::launch(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    LogStreamProcessHandlers handlers) {
  Pipe out, err;
  if (!out.open() || !err.open()) return std::unexpected(lastError());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // The host ignores SIGPIPE and its threads may block signals; the child starts clean.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStore;
  argvStore.reserve(arguments.size() + 1);
  argvStore.push_back(program.string());
  argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStore) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));

  ::close(out.write);
  out.write = -1;
  ::close(err.write);
  err.write = -1;
  ::fcntl(out.read, F_SETFL, ::fcntl(out.read, F_GETFL) | O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, ::fcntl(err.read, F_GETFL) | O_NONBLOCK);

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  state->handlers = std::move(handlers);
  const int pidfd = openPidfd(pid);
  try {
    std::thread(serve, state, out.read, err.read, pidfd).detach();
  } catch (const std::system_error& error) {
    // Without a reader the child cannot be served: end it and reap it here.
    if (pidfd >= 0) ::close(pidfd);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error.code());
  }
  out.read = -1;  // the reader thread owns them now
  err.read = -1;
  return std::make_unique<PosixLogStreamProcess>(std::move(state));
}

std::optional<std::filesystem::path> PosixLogStreamLauncher::executablePath(int pid) const {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return target;
}

bool PosixLogStreamLauncher::sendTerminate(int pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

LogStreamLauncher& LogStreamLauncher::system() {
  static PosixLogStreamLauncher* launcher = new PosixLogStreamLauncher();
  return *launcher;
}

}  // namespace tavrel

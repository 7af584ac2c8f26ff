#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tavrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// This process's environment with the overrides replacing variables of the same name.
std::vector<std::string> mergedEnvironment(const EnvironmentOverrides& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& override : overrides) replaced |= override.substr(0, override.find('=')) == name;
    if (!replaced) merged.push_back(variable);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// PATH plus the sbin folders, where ip and the daemons live even when a caller's PATH lacks them.
std::optional<std::string> resolvePath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/bin:/bin";
  directories += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    const auto end = directories.find(':', start);
    const std::string directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto candidate = std::filesystem::path(directory) / program;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// fork and exec rather than posix_spawn: the child asks to be killed when this process dies,
// so that a test that crashes (a sanitizer stop, an abort) leaves no daemon behind. The
// request survives exec (the programs here do not change their user), also through
// `ip netns exec` and a shell's `exec`.
pid_t spawn(const std::vector<std::string>& argv, const EnvironmentOverrides& overrides, int outFd = -1,
            int errFd = -1) {
  const auto program = resolvePath(argv.front());
  if (!program) return -1;
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = mergedEnvironment(overrides);
  auto argumentPointers = pointers(arguments);
  auto environmentPointers = pointers(environment);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // In the child: system calls only, until exec.
  ::setpgid(0, 0);  // its own process group, so that a stop reaches whatever it started too
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int nothing = ::open("/dev/null", O_RDWR);
  ::dup2(nothing, STDIN_FILENO);
  if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
  if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
  ::execve(program->c_str(), argumentPointers.data(), environmentPointers.data());
  ::_exit(127);
}

// Blocks until the child has exited or the deadline passed; the kernel tells through a pidfd,
// so nothing polls. True when it exited (or is no child of ours any more).
bool awaitExit(pid_t pid, Clock::time_point deadline) {
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exited < 0) return true;
  pollfd entry{.fd = exited, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(exited);
  return ready != 0;
}

bool waitExit(pid_t pid, Clock::time_point deadline, int* status) {
  if (!awaitExit(pid, deadline)) return false;
  ::waitpid(pid, status, 0);
  return true;
}

}  // namespace

std::string CommandResult::summary() const {
  std::string text = timedOut ? "timed out" : "exit " + std::to_string(exitCode);
  if (!errors.empty()) text += ": " + errors;
  return text;
}

CommandResult runCommand(const std::vector<std::string>& argv, const EnvironmentOverrides& environment,
                         double timeoutSeconds) {
  CommandResult result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const pid_t pid = spawn(argv, environment, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.errors = "could not start " + argv.front();
    return result;
  }

  const auto deadline = Clock::now() + seconds(timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.output : result.errors).append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  if (result.timedOut || !waitExit(pid, deadline, &status)) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                               const EnvironmentOverrides& environment) {
  const pid_t pid = spawn(argv, environment);
  if (pid < 0) return std::nullopt;
  return ChildProcess(pid);
}

std::optional<ChildProcess> ChildProcess::startWithOutput(const std::vector<std::string>& argv, int outFd) {
  const pid_t pid = spawn(argv, {}, outFd);
  if (pid < 0) return std::nullopt;
  return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::stop(double graceSeconds) {
  if (pid_ < 0) return;
  // Only this child's own process group: never anything else on the machine.
  ::kill(-pid_, SIGTERM);
  int status = 0;
  awaitExit(pid_, Clock::now() + seconds(graceSeconds));
  // What the child started (a bus's activated services) may outlive it and keep the test's
  // output open, which holds up CTest until its timeout: the group goes too, while the
  // unreaped child still holds its number.
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ChildProcess::terminate(double graceSeconds) {
  if (pid_ < 0) return -1;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + seconds(graceSeconds);
  int code = -1;
  // Only a status this wait reaped counts: an error of waitpid leaves `status` meaningless.
  const bool exited = awaitExit(pid_, deadline);
  // As in stop(): the rest of the group ends before the child is reaped.
  ::kill(-pid_, SIGKILL);
  const pid_t done = ::waitpid(pid_, &status, 0);
  if (exited && done == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
  pid_ = -1;
  return code;
}

std::optional<std::string> programPath(const std::string& program) { return resolvePath(program); }

std::optional<ReadyChild> startAndAwaitReadyLine(const std::vector<std::string>& argv, double timeoutSeconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto process = ChildProcess::startWithOutput(argv, fds[1]);
  ::close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (process && text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;  // the program ended before it was ready
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  const auto end = text.find('\n');
  if (!process || end == std::string::npos) return std::nullopt;
  return ReadyChild{std::move(*process), text.substr(0, end)};
}

}  // namespace tavrel::testing

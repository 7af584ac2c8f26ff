#include "platform/system/process_exit_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tavrel {
namespace {

ProcessEnd endOf(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) return {};
  if (info.si_code == CLD_EXITED) return {ProcessEnd::Kind::exited, info.si_status};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {ProcessEnd::Kind::signalled, info.si_status};
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ProcessExitWatch>, ProcessWatchError> ProcessExitWatch::start(
    int pid, WeakExecutor executor, std::move_only_function<void(ProcessEnd)> onExit) {
  if (pid <= 0) return std::unexpected(ProcessWatchError{pid, "not a process identifier"});
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno != ESRCH) return std::unexpected(ProcessWatchError{pid, std::strerror(errno)});
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const std::string why = std::strerror(errno);
    if (pidfd >= 0) ::close(pidfd);
    return std::unexpected(ProcessWatchError{pid, why});
  }
  std::unique_ptr<ProcessExitWatch> watch(new ProcessExitWatch(pidfd, wake));
  watch->waiter_ = std::thread([pidfd, wake, executor = std::move(executor), onExit = std::move(onExit)]() mutable {
    ProcessEnd end;
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      while (true) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents != 0) break;
      }
      end = endOf(pidfd);
    }
    executor.post([onExit = std::move(onExit), end]() mutable { onExit(end); });
  });
  return watch;
}

ProcessExitWatch::~ProcessExitWatch() {
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // Only a full counter fails, and that wakes the thread as well.
  }
  if (waiter_.joinable()) waiter_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
  ::close(wake_);
}

}  // namespace tavrel

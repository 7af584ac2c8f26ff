#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/executor.h"

namespace tavrel {

// How a watched process ended, as far as this process can tell: the system tells a parent
// only, so the end of a process that is not this one's child is `unknown`.
struct ProcessEnd {
  enum class Kind { unknown, exited, signalled };
  Kind kind = Kind::unknown;
  int code = 0;  // the exit status, or the signal's number
  bool operator==(const ProcessEnd&) const = default;
};

struct ProcessWatchError {
  int pid = 0;
  std::string detail;
  std::string description() const { return "process " + std::to_string(pid) + " cannot be watched: " + detail; }
  bool operator==(const ProcessWatchError&) const = default;
};

// Waits for one process to end through a pidfd, on a thread of its own, and posts `onExit`
// once to the executor given. A child of this process is reaped here, which gives its status.
// Destroying the watch stops it; `onExit` is not posted after that.
class ProcessExitWatch {
 public:
  // A process that is already gone ends the watch at once (as `unknown`).
  static std::expected<std::unique_ptr<ProcessExitWatch>, ProcessWatchError> start(
      int pid, WeakExecutor executor, std::move_only_function<void(ProcessEnd)> onExit);
  ~ProcessExitWatch();
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

 private:
  ProcessExitWatch(int pidfd, int wake) : pidfd_(pidfd), wake_(wake) {}
  int pidfd_ = -1;  // -1: the process was gone before the watch began
  int wake_ = -1;
  std::thread waiter_;
};

}  // namespace tavrel

#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/printf_format.h"
#include "relauncher/relaunch_settings.h"
#include "relauncher/relaunch_system.h"

namespace tavrel {

// The relaunch helper's watcher: watches every running copy of the host and reopens it after
// a crash, at most `maxReopens` times within `reopenWindow`. A crash is an end by a signal the
// host was not asked to end with, an exit with a failure status, an end by the kernel's
// out-of-memory killer (its SIGKILL looks like a person's, but the kernel counts its kills), or
// an end for which a crash report turns up within `reportWait`. The end of a process that is not the helper's own child
// is known only by its report; copies that the helper reopens are its children, whose status
// it sees. Everything runs on one executor (the program's main thread); there are no locks.
class RelaunchWatcher {
 public:
  enum class Level { standard, error };
  using Log = std::function<void(Level, const std::string&)>;

  static std::shared_ptr<RelaunchWatcher> make(RelaunchSettings settings, Executor& executor, RelaunchSystem& system,
                                               Log log);

  // The first discovery pass, the repeating discovery timer and the start line.
  void start();
  // One discovery pass: arms a watch for each running copy not watched yet.
  void discover();

  std::size_t watchedCount() const { return watched_.size(); }
  // The wall-clock times of the reopens attempted inside the current window, oldest first.
  const std::deque<double>& recentReopens() const { return recentReopens_; }

  // Whether an end that the exit status shows counts as a crash by itself.
  static bool endIsCrash(const ProcessEnd& end);

 private:
  struct Watched {
    std::shared_ptr<void> watch;
    ProcessEntry copy;
    double launched = 0;  // the earliest time a report about it may have
    // The kernel's out-of-memory kills where it lives, as last seen while it ran.
    RelaunchSystem::OomKillReading oomKills;
    std::optional<std::uint64_t> oomKillsSeen;
  };

  RelaunchWatcher(RelaunchSettings settings, Executor& executor, RelaunchSystem& system, Log log)
      : settings_(std::move(settings)), executor_(executor), system_(system), log_(std::move(log)) {}
  void arm(ProcessEntry copy, double launched);
  void exited(int pid, ProcessEnd end);
  // Whether the kernel's out-of-memory killer ended the copy: its count moved since last seen.
  static bool endedByOutOfMemory(const Watched& ended);
  void waitForReport(int pid, double since, double until,
                     std::move_only_function<void(std::optional<std::string>)> then);
  void decide(bool crashed, const ProcessEntry& copy, const ProcessEnd& end, const std::optional<std::string>& report,
              bool outOfMemory);
  void scheduleDiscovery();
  void say(Level level, std::string_view format, std::initializer_list<FormatArg> args);

  RelaunchSettings settings_;
  Executor& executor_;
  RelaunchSystem& system_;
  Log log_;
  std::weak_ptr<RelaunchWatcher> self_;
  std::map<int, Watched> watched_;
  std::deque<double> recentReopens_;
  TimerHandle discovery_;
};

}  // namespace tavrel

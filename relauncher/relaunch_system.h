#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/process_exit_watch.h"
#include "platform/system/process_launch.h"
#include "platform/system/process_table.h"

namespace tavrel {

// What the watcher uses of the system: the running copies of the host, their ends, crash
// reports and starting a copy again. Called on the watcher's executor only.
class RelaunchSystem {
 public:
  virtual ~RelaunchSystem() = default;

  // The copies of the host running now.
  virtual std::vector<ProcessEntry> runningHosts() = 0;
  // Watches one process; `onExit` comes once, on the watcher's executor, when it ends. The
  // watch lasts while the returned token is held.
  virtual std::expected<std::shared_ptr<void>, ProcessWatchError> watchExit(
      int pid, std::move_only_function<void(ProcessEnd)> onExit) = 0;
  // The name of a crash report about process `pid` made at or after `since` (wall seconds
  // since 2001); none when there is none now.
  virtual std::optional<std::string> findCrashReport(int pid, double since) = 0;
  // Starts the program again as `copy` was started; the new process's identifier.
  virtual std::expected<int, LaunchError> reopen(const ProcessEntry& copy) = 0;
  // A reading of the kernel's out-of-memory kills where process `pid` lives (its cgroup, else
  // the whole system), chosen while it runs and read again at each call; none when the system
  // keeps no such count.
  using OomKillReading = std::function<std::optional<std::uint64_t>()>;
  virtual OomKillReading oomKills(int pid) = 0;
};

}  // namespace tavrel

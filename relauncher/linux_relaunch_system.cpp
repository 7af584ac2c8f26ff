#include "relauncher/linux_relaunch_system.h"

#include <algorithm>

#include "platform/system/oom_kill_counter.h"

namespace tavrel {

LinuxRelaunchSystem::LinuxRelaunchSystem(std::string hostName, std::optional<std::string> ownHome, Executor& executor,
                                         CrashReportFinder finder)
    : hostName_(std::move(hostName)), ownHome_(std::move(ownHome)), executor_(executor), finder_(std::move(finder)) {}

std::vector<ProcessEntry> LinuxRelaunchSystem::runningHosts() {
  auto copies = ProcessTable::withProgramName(hostName_);
  std::erase_if(copies, [&](const ProcessEntry& copy) {
    return ProcessTable::variable(copy.environment, "TAVREL_HOME") != ownHome_;
  });
  // The boot time behind a process's start is known to the second only: a report may seem
  // that much older than the process it is about.
  for (auto& copy : copies) copy.launched = std::max(0.0, copy.launched - 1.0);
  return copies;
}

std::expected<std::shared_ptr<void>, ProcessWatchError> LinuxRelaunchSystem::watchExit(
    int pid, std::move_only_function<void(ProcessEnd)> onExit) {
  auto watch = ProcessExitWatch::start(pid, executor_.weak(), std::move(onExit));
  if (!watch) return std::unexpected(watch.error());
  return std::shared_ptr<void>(std::move(*watch));
}

std::optional<std::string> LinuxRelaunchSystem::findCrashReport(int pid, double since) {
  return finder_.find(pid, since);
}

std::expected<int, LaunchError> LinuxRelaunchSystem::reopen(const ProcessEntry& copy) {
  return ProcessLaunch::start(copy);
}

RelaunchSystem::OomKillReading LinuxRelaunchSystem::oomKills(int pid) {
  return [counter = OomKillCounter::forProcess(pid)] { return counter.read(); };
}

}  // namespace tavrel

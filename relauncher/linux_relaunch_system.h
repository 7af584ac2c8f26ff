#pragma once

#include <optional>
#include <string>

#include "base/executor.h"
#include "relauncher/crash_report_finder.h"
#include "relauncher/relaunch_system.h"

namespace tavrel {

// The relaunch system on Linux: copies of the host are this user's processes whose program
// file is named like the host and that keep their files where the helper looks (the same
// TAVREL_HOME, or none on both sides); their ends come through pidfds, crash reports from the
// crash markers and the journal, and a copy is reopened with its own program file, arguments,
// environment and folder.
class LinuxRelaunchSystem final : public RelaunchSystem {
 public:
  // `ownHome`: this helper's TAVREL_HOME, none when it is unset.
  LinuxRelaunchSystem(std::string hostName, std::optional<std::string> ownHome, Executor& executor,
                      CrashReportFinder finder);

  std::vector<ProcessEntry> runningHosts() override;
  std::expected<std::shared_ptr<void>, ProcessWatchError> watchExit(
      int pid, std::move_only_function<void(ProcessEnd)> onExit) override;
  std::optional<std::string> findCrashReport(int pid, double since) override;
  std::expected<int, LaunchError> reopen(const ProcessEntry& copy) override;
  OomKillReading oomKills(int pid) override;

 private:
  std::string hostName_;
  std::optional<std::string> ownHome_;
  Executor& executor_;
  CrashReportFinder finder_;
};

}  // namespace tavrel

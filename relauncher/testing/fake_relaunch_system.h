#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "relauncher/relaunch_system.h"

namespace tavrel::testing {

// The system as the watcher sees it, held in memory: running copies, ends, reports and reopens
// happen when the test says so, on the test's virtual time.
class FakeRelaunchSystem final : public RelaunchSystem {
 public:
  explicit FakeRelaunchSystem(Executor& executor) : executor_(executor) {}

  // A copy of the host at /opt/tavrel/tavrel-host with this pid, started at `launched`.
  void run(int pid, double launched);
  // The copy ends: it leaves the running list and its watch (if any) is told, as a pidfd would.
  // `outOfMemory`: the kernel's out-of-memory killer ended it, which counts the kill first.
  void end(int pid, ProcessEnd how, bool outOfMemory = false);
  void addReport(int pid, std::string name) { reports_[pid] = std::move(name); }

  std::vector<ProcessEntry> runningHosts() override { return running_; }
  std::expected<std::shared_ptr<void>, ProcessWatchError> watchExit(
      int pid, std::move_only_function<void(ProcessEnd)> onExit) override;
  std::optional<std::string> findCrashReport(int pid, double since) override;
  std::expected<int, LaunchError> reopen(const ProcessEntry& copy) override;
  OomKillReading oomKills(int) override {
    return [this] { return std::optional<std::uint64_t>(oomKillCount); };
  }

  // Each watch armed, by pid, in order.
  const std::vector<int>& armed() const { return armed_; }
  const std::vector<ProcessEntry>& reopened() const { return reopened_; }
  // The next reopen fails with this error instead of starting a copy.
  std::optional<LaunchError> failNextReopen;
  // The `since` of the last report look.
  std::optional<double> lastSince;
  // The system's out-of-memory kills so far.
  std::uint64_t oomKillCount = 0;

 private:
  Executor& executor_;
  std::vector<ProcessEntry> running_;
  std::map<int, std::move_only_function<void(ProcessEnd)>> watches_;
  std::map<int, std::string> reports_;
  std::vector<int> armed_;
  std::vector<ProcessEntry> reopened_;
  int nextPid_ = 5000;
};

}  // namespace tavrel::testing

#include "relauncher/testing/fake_relaunch_system.h"

#include <algorithm>

namespace tavrel::testing {

void FakeRelaunchSystem::run(int pid, double launched) {
  running_.push_back(ProcessEntry{.pid = pid,
                                  .executable = "/opt/tavrel/tavrel-host",
                                  .arguments = {"/opt/tavrel/tavrel-host", "--headless"},
                                  .environment = {"HOME=/home/ada"},
                                  .directory = "/home/ada",
                                  .launched = launched});
}

void FakeRelaunchSystem::end(int pid, ProcessEnd how, bool outOfMemory) {
  if (outOfMemory) ++oomKillCount;
  std::erase_if(running_, [&](const ProcessEntry& copy) { return copy.pid == pid; });
  const auto watch = watches_.find(pid);
  if (watch == watches_.end()) return;
  executor_.post([onExit = std::move(watch->second), how]() mutable { onExit(how); });
  watches_.erase(watch);
}

std::expected<std::shared_ptr<void>, ProcessWatchError> FakeRelaunchSystem::watchExit(
    int pid, std::move_only_function<void(ProcessEnd)> onExit) {
  armed_.push_back(pid);
  watches_[pid] = std::move(onExit);
  return std::make_shared<int>(pid);
}

std::optional<std::string> FakeRelaunchSystem::findCrashReport(int pid, double since) {
  lastSince = since;
  const auto found = reports_.find(pid);
  if (found == reports_.end()) return std::nullopt;
  return found->second;
}

std::expected<int, LaunchError> FakeRelaunchSystem::reopen(const ProcessEntry& copy) {
  reopened_.push_back(copy);
  if (failNextReopen) return std::unexpected(*std::exchange(failNextReopen, std::nullopt));
  ProcessEntry again = copy;
  again.pid = nextPid_++;
  running_.push_back(again);
  return again.pid;
}

}  // namespace tavrel::testing

#include "relauncher/relaunch_watcher.h"

#include <csignal>
#include <vector>

#include "base/check.h"

namespace tavrel {

std::shared_ptr<RelaunchWatcher> RelaunchWatcher::make(RelaunchSettings settings, Executor& executor,
                                                       RelaunchSystem& system, Log log) {
  std::shared_ptr<RelaunchWatcher> watcher(new RelaunchWatcher(std::move(settings), executor, system, std::move(log)));
  watcher->self_ = watcher;
  return watcher;
}

bool RelaunchWatcher::endIsCrash(const ProcessEnd& end) {
  switch (end.kind) {
    case ProcessEnd::Kind::unknown:
      return false;
    case ProcessEnd::Kind::exited:
      return end.code != 0;
    case ProcessEnd::Kind::signalled:
      // These end a program on request (a person, the session's end, a service manager's stop).
      return end.code != SIGTERM && end.code != SIGINT && end.code != SIGHUP && end.code != SIGKILL;
  }
  return false;
}

void RelaunchWatcher::say(Level level, std::string_view format, std::initializer_list<FormatArg> args) {
  if (log_) log_(level, renderPrintf(format, std::span<const FormatArg>(args.begin(), args.size())));
}

void RelaunchWatcher::start() {
  requireOn(executor_);
  discover();
  scheduleDiscovery();
  say(Level::standard, "relaunch watching %s running=%ld", {settings_.hostName, static_cast<long>(watched_.size())});
}

void RelaunchWatcher::scheduleDiscovery() {
  discovery_ = executor_.postAfter(settings_.discoveryInterval, [weak = self_] {
    const auto watcher = weak.lock();
    if (!watcher) return;
    watcher->discover();
    watcher->scheduleDiscovery();
  });
}

void RelaunchWatcher::discover() {
  requireOn(executor_);
  for (auto& copy : system_.runningHosts()) {
    if (const auto known = watched_.find(copy.pid); known != watched_.end()) {
      // Kills elsewhere in its cgroup (or system) since the last pass are not its own.
      if (known->second.oomKills) known->second.oomKillsSeen = known->second.oomKills();
      continue;
    }
    // Without its program file there is nothing to reopen; a later pass looks again.
    if (copy.executable.empty()) continue;
    const double launched = copy.launched > 0 ? copy.launched : executor_.clock().wallNow();
    arm(std::move(copy), launched);
  }
}

void RelaunchWatcher::arm(ProcessEntry copy, double launched) {
  const int pid = copy.pid;
  auto watch = system_.watchExit(pid, [weak = self_, pid](ProcessEnd end) {
    if (const auto watcher = weak.lock()) watcher->exited(pid, end);
  });
  // A process that cannot be watched is looked at again by the next pass.
  if (!watch) return;
  auto oomKills = system_.oomKills(pid);
  std::optional<std::uint64_t> seen = oomKills ? oomKills() : std::nullopt;
  watched_[pid] = Watched{std::move(*watch), std::move(copy), launched, std::move(oomKills), seen};
}

bool RelaunchWatcher::endedByOutOfMemory(const Watched& ended) {
  if (!ended.oomKills || !ended.oomKillsSeen) return false;
  const auto now = ended.oomKills();
  return now && *now > *ended.oomKillsSeen;
}

void RelaunchWatcher::exited(int pid, ProcessEnd end) {
  requireOn(executor_);
  const auto found = watched_.find(pid);
  if (found == watched_.end()) return;
  Watched ended = std::move(found->second);
  watched_.erase(found);
  ended.watch.reset();

  // The kernel's kill is a crash whatever the status shows (SIGKILL, or nothing for a copy that
  // is not the helper's child).
  const bool outOfMemory = (end.kind == ProcessEnd::Kind::unknown ||
                            (end.kind == ProcessEnd::Kind::signalled && end.code == SIGKILL)) &&
                           endedByOutOfMemory(ended);
  const bool shownByStatus = endIsCrash(end) || outOfMemory;
  // A known status (or the kernel's count of its kills) decides by itself: a crash waits only
  // to name its report, anything else gets one look. Otherwise only a report can tell.
  const double wait = shownByStatus                         ? settings_.reportGrace
                      : end.kind == ProcessEnd::Kind::unknown ? settings_.reportWait
                                                              : 0.0;
  const double until = executor_.clock().monotonicNow() + wait;
  waitForReport(pid, ended.launched, until,
                [weak = self_, copy = std::move(ended.copy), end, shownByStatus,
                 outOfMemory](std::optional<std::string> report) {
                  if (const auto watcher = weak.lock())
                    watcher->decide(shownByStatus || report, copy, end, report, outOfMemory);
                });
}

void RelaunchWatcher::waitForReport(int pid, double since, double until,
                                    std::move_only_function<void(std::optional<std::string>)> then) {
  if (auto report = system_.findCrashReport(pid, since)) {
    then(std::move(report));
    return;
  }
  if (executor_.clock().monotonicNow() < until) {
    executor_.postAfter(settings_.reportPoll, [weak = self_, pid, since, until, then = std::move(then)]() mutable {
      if (const auto watcher = weak.lock()) watcher->waitForReport(pid, since, until, std::move(then));
    });
    return;
  }
  then(std::nullopt);
}

void RelaunchWatcher::decide(bool crashed, const ProcessEntry& copy, const ProcessEnd& end,
                             const std::optional<std::string>& report, bool outOfMemory) {
  requireOn(executor_);
  const std::string& host = settings_.hostName;
  if (!crashed) {
    say(Level::standard, "relaunch %s pid=%d exited without a crash report \u2014 not reopening", {host, copy.pid});
    return;
  }
  if (report) {
    say(Level::standard, "relaunch %s pid=%d crash report %s", {host, copy.pid, *report});
  } else if (outOfMemory) {
    say(Level::standard, "relaunch %s pid=%d ended by the kernel's out-of-memory killer", {host, copy.pid});
  } else if (end.kind == ProcessEnd::Kind::signalled) {
    say(Level::standard, "relaunch %s pid=%d ended by signal %d", {host, copy.pid, end.code});
  } else {
    say(Level::standard, "relaunch %s pid=%d exited with status %d", {host, copy.pid, end.code});
  }

  const double now = executor_.clock().wallNow();
  std::erase_if(recentReopens_, [&](double date) { return now - date > settings_.reopenWindow; });
  if (static_cast<int>(recentReopens_.size()) >= settings_.maxReopens) {
    say(Level::error, "relaunch %s pid=%d crashed again \u2014 %ld reopens in %lds already, not reopening",
        {host, copy.pid, static_cast<long>(settings_.maxReopens), static_cast<long>(settings_.reopenWindow)});
    return;
  }
  if (!system_.runningHosts().empty()) {
    say(Level::standard, "relaunch %s pid=%d crashed but another copy is running \u2014 nothing to do",
        {host, copy.pid});
    return;
  }
  // Recorded before the attempt: a failed open counts toward the limit too.
  recentReopens_.push_back(now);
  say(Level::standard, "relaunch %s pid=%d crashed \u2014 reopening %s", {host, copy.pid, copy.executable});
  const auto reopened = system_.reopen(copy);
  if (!reopened) {
    say(Level::error, "relaunch reopen FAILED: %s", {reopened.error().description()});
    return;
  }
  say(Level::standard, "relaunch reopened pid=%d", {*reopened});
  // The new copy is this helper's child: watched from now on, so that one crashing at once is
  // seen before the next discovery pass.
  ProcessEntry again = copy;
  again.pid = *reopened;
  arm(std::move(again), now);
}

}  // namespace tavrel

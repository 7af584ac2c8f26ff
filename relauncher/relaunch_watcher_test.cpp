#include "relauncher/relaunch_watcher.h"

#include <gtest/gtest.h>

#include <csignal>

#include "base/manual_scheduler.h"
#include "relauncher/testing/fake_relaunch_system.h"

namespace tavrel {
namespace {

using Level = RelaunchWatcher::Level;

struct Line {
  Level level;
  std::string text;
  double at;  // virtual seconds since the watcher started
};

// The watcher over the in-memory system, on virtual time, with every line it logs.
class RelaunchWatcherTest : public ::testing::Test {
 protected:
  void startWatcher() {
    started_ = scheduler.now();
    watcher = RelaunchWatcher::make(settings, scheduler, system, [this](Level level, const std::string& text) {
      lines.push_back({level, text, scheduler.now() - started_});
    });
    scheduler.post([this] { watcher->start(); });
    scheduler.runUntilIdle();
  }
  // The first line that holds `part`, or none.
  std::optional<Line> lineWith(std::string_view part) const {
    for (const auto& line : lines) {
      if (line.text.find(part) != std::string::npos) return line;
    }
    return std::nullopt;
  }
  int count(std::string_view part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const Line& line) { return line.text.find(part) != std::string::npos; }));
  }
  // A running copy, ended now in the way given, after the watcher has it.
  void crash(int pid, ProcessEnd how) {
    system.end(pid, how);
    scheduler.runUntilIdle();
  }

  RelaunchSettings settings;
  ManualScheduler scheduler;
  testing::FakeRelaunchSystem system{scheduler};
  std::shared_ptr<RelaunchWatcher> watcher;
  std::vector<Line> lines;
  double started_ = 0;
};

constexpr ProcessEnd kSegv{ProcessEnd::Kind::signalled, SIGSEGV};
constexpr ProcessEnd kUnknown{ProcessEnd::Kind::unknown, 0};

TEST_F(RelaunchWatcherTest, FindsCopiesAtStartAndAtEachPassOnce) {
  startWatcher();
  ASSERT_TRUE(lineWith("relaunch watching tavrel-host running=0"));

  system.run(100, scheduler.wallNow());
  scheduler.advance(4.9);
  EXPECT_TRUE(system.armed().empty());
  scheduler.advance(0.1);
  EXPECT_EQ(system.armed(), std::vector<int>{100});
  EXPECT_EQ(watcher->watchedCount(), 1u);

  // Later passes leave a watched copy alone.
  scheduler.advance(20);
  EXPECT_EQ(system.armed(), std::vector<int>{100});
}

TEST_F(RelaunchWatcherTest, TheStartLineCountsTheCopiesAlreadyRunning) {
  system.run(100, scheduler.wallNow());
  system.run(101, scheduler.wallNow());
  startWatcher();
  EXPECT_TRUE(lineWith("relaunch watching tavrel-host running=2"));
  EXPECT_EQ(system.armed(), (std::vector<int>{100, 101}));
}

// How each kind of end is decided, and when (seconds after the end).
TEST_F(RelaunchWatcherTest, DecidesEachKindOfEnd) {
  struct Case {
    const char* name;
    ProcessEnd end;
    bool reopened;
    std::string line;
    double decidedAfter;
    bool outOfMemory = false;  // the kernel's out-of-memory killer ended it
  };
  const Case cases[] = {
      {"SIGSEGV, no report", kSegv, true, "pid=100 ended by signal 11", 3.0},
      {"SIGABRT, no report", {ProcessEnd::Kind::signalled, SIGABRT}, true, "pid=100 ended by signal 6", 3.0},
      {"failure status", {ProcessEnd::Kind::exited, 3}, true, "pid=100 exited with status 3", 3.0},
      {"clean quit",
       {ProcessEnd::Kind::exited, 0},
       false,
       "relaunch tavrel-host pid=100 exited without a crash report \u2014 not reopening",
       0.0},
      {"asked to end", {ProcessEnd::Kind::signalled, SIGTERM}, false, "pid=100 exited without a crash report", 0.0},
      {"killed", {ProcessEnd::Kind::signalled, SIGKILL}, false, "pid=100 exited without a crash report", 0.0},
      {"not a child, no report", kUnknown, false, "pid=100 exited without a crash report", 30.0},
      // The kernel's kill looks like a person's SIGKILL, or like nothing at all from outside.
      {"killed for memory", {ProcessEnd::Kind::signalled, SIGKILL}, true,
       "pid=100 ended by the kernel's out-of-memory killer", 3.0, true},
      {"not a child, killed for memory", kUnknown, true, "pid=100 ended by the kernel's out-of-memory killer", 3.0,
       true},
      {"asked to end while memory ran out", {ProcessEnd::Kind::signalled, SIGTERM}, false,
       "pid=100 exited without a crash report", 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    ManualScheduler scheduler;
    testing::FakeRelaunchSystem system{scheduler};
    std::vector<Line> seen;
    const double launched = scheduler.wallNow();
    system.run(100, launched);
    const auto watcher = RelaunchWatcher::make(settings, scheduler, system, [&](Level level, const std::string& text) {
      seen.push_back({level, text, scheduler.now()});
    });
    scheduler.post([&] { watcher->start(); });
    scheduler.advance(10);
    const double endedAt = scheduler.now();
    system.end(100, c.end, c.outOfMemory);
    scheduler.advance(60);

    const auto decided = std::find_if(seen.begin(), seen.end(),
                                      [&](const Line& line) { return line.text.find(c.line) != std::string::npos; });
    ASSERT_NE(decided, seen.end());
    EXPECT_NEAR(decided->at - endedAt, c.decidedAfter, 1e-9);
    EXPECT_EQ(system.reopened().size(), c.reopened ? 1u : 0u);
    EXPECT_EQ(watcher->recentReopens().size(), c.reopened ? 1u : 0u);
    EXPECT_EQ(system.lastSince, launched);
  }
}

// A kill by the kernel elsewhere in the copy's cgroup, seen by a pass before the copy ends, is
// not taken for the copy's own.
TEST_F(RelaunchWatcherTest, AnOutOfMemoryKillBeforeTheLastPassIsNotTheCopysOwn) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  ++system.oomKillCount;
  scheduler.advance(settings.discoveryInterval);
  crash(100, {ProcessEnd::Kind::signalled, SIGKILL});
  scheduler.advance(60);
  EXPECT_TRUE(lineWith("pid=100 exited without a crash report")) << "a person's SIGKILL";
  EXPECT_TRUE(system.reopened().empty());
}

TEST_F(RelaunchWatcherTest, AReportThatComesLaterMakesItACrashAndIsNamed) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  crash(100, kUnknown);
  // Written 3.5 s after the end: the round at 4 s finds it.
  scheduler.postAfter(3.5, [this] { system.addReport(100, "/state/CrashReports/tavrel-host-100-1.crash"); });
  scheduler.advance(3.9);
  EXPECT_TRUE(system.reopened().empty());
  scheduler.advance(0.1);
  ASSERT_EQ(system.reopened().size(), 1u);
  const auto named = lineWith("relaunch tavrel-host pid=100 crash report /state/CrashReports/tavrel-host-100-1.crash");
  ASSERT_TRUE(named);
  EXPECT_NEAR(named->at, 4.0, 1e-9);
  EXPECT_TRUE(lineWith("relaunch tavrel-host pid=100 crashed \u2014 reopening /opt/tavrel/tavrel-host"));
  EXPECT_TRUE(lineWith("relaunch reopened pid=5000"));
  EXPECT_EQ(system.reopened().front().arguments, (std::vector<std::string>{"/opt/tavrel/tavrel-host", "--headless"}));
}

TEST_F(RelaunchWatcherTest, AReportAlreadyThereDecidesAtOnce) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  system.addReport(100, "report-100");
  crash(100, kUnknown);
  EXPECT_EQ(system.reopened().size(), 1u);
  EXPECT_TRUE(lineWith("pid=100 crash report report-100"));
}

TEST_F(RelaunchWatcherTest, TheReopenedCopyIsWatchedAtOnce) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  crash(100, kSegv);
  scheduler.advance(3);
  ASSERT_EQ(system.armed(), (std::vector<int>{100, 5000}));
  // Its crash is seen before any discovery pass could have found it.
  crash(5000, kSegv);
  scheduler.advance(3);
  EXPECT_EQ(system.reopened().size(), 2u);
  EXPECT_TRUE(lineWith("relaunch tavrel-host pid=5000 crashed \u2014 reopening"));
}

TEST_F(RelaunchWatcherTest, ACrashLoopStopsAfterThreeReopensInTheWindow) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  int pid = 100;
  for (int i = 0; i < 4; ++i) {
    system.addReport(pid, "r");
    crash(pid, kSegv);
    if (i < 3) pid = 5000 + i;
  }
  EXPECT_EQ(system.reopened().size(), 3u);
  const auto stopped =
      lineWith("relaunch tavrel-host pid=5002 crashed again \u2014 3 reopens in 600s already, not reopening");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->level, Level::error);
  EXPECT_EQ(watcher->recentReopens().size(), 3u);
  EXPECT_EQ(count("crashed \u2014 reopening"), 3);
}

// The window counts an attempt exactly 600 s old, and not one 600.5 s old.
TEST_F(RelaunchWatcherTest, TheWindowsEdgeCountsAnAttemptExactly600SecondsOld) {
  for (const double gap : {600.0, 600.5}) {
    SCOPED_TRACE(gap);
    ManualScheduler scheduler;
    testing::FakeRelaunchSystem system{scheduler};
    const auto watcher = RelaunchWatcher::make(settings, scheduler, system, {});
    system.run(100, scheduler.wallNow());
    scheduler.post([&] { watcher->start(); });
    scheduler.runUntilIdle();
    system.addReport(100, "r");
    system.end(100, kUnknown);
    scheduler.runUntilIdle();
    const double first = scheduler.wallNow();
    for (int pid : {5000, 5001}) {
      scheduler.advance(100);
      system.addReport(pid, "r");
      system.end(pid, kUnknown);
      scheduler.runUntilIdle();
    }
    ASSERT_EQ(system.reopened().size(), 3u);
    scheduler.advance(first + gap - scheduler.wallNow());
    system.addReport(5002, "r");
    system.end(5002, kUnknown);
    scheduler.runUntilIdle();
    // Only the first attempt can have left the window; the two 100 s and 200 s later stay.
    EXPECT_EQ(system.reopened().size(), gap > 600.0 ? 4u : 3u);
    ASSERT_EQ(watcher->recentReopens().size(), 3u);
    EXPECT_EQ(watcher->recentReopens().front(), gap > 600.0 ? first + 100 : first);
  }
}

TEST_F(RelaunchWatcherTest, AnotherRunningCopyIsLeftToItself) {
  system.run(100, scheduler.wallNow());
  system.run(101, scheduler.wallNow());
  startWatcher();
  crash(100, kSegv);
  scheduler.advance(3);
  EXPECT_TRUE(lineWith("relaunch tavrel-host pid=100 crashed but another copy is running \u2014 nothing to do"));
  EXPECT_TRUE(system.reopened().empty());
  EXPECT_TRUE(watcher->recentReopens().empty());
}

TEST_F(RelaunchWatcherTest, AFailedReopenIsLoggedAndStillCounts) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  system.failNextReopen =
      LaunchError{LaunchError::Code::missingProgram, "/opt/tavrel/tavrel-host", "No such file or directory"};
  crash(100, kSegv);
  scheduler.advance(3);
  const auto failed =
      lineWith("relaunch reopen FAILED: the program /opt/tavrel/tavrel-host is missing or may not be run");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, Level::error);
  EXPECT_EQ(watcher->recentReopens().size(), 1u);
  EXPECT_EQ(watcher->watchedCount(), 0u);
}

TEST_F(RelaunchWatcherTest, NothingIsDecidedOnceTheWatcherIsGone) {
  system.run(100, scheduler.wallNow());
  startWatcher();
  crash(100, kUnknown);
  watcher.reset();
  scheduler.advance(60);
  EXPECT_FALSE(lineWith("exited without"));
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace tavrel

#include "platform/system/process_exit_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/manual_scheduler.h"
#include "platform/system/process_launch.h"
#include "tests/support/child_process.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

ProcessEntry shellRunning(const std::string& script) {
  return ProcessEntry{
      .executable = "/bin/sh", .arguments = {"/bin/sh", "-c", script}, .environment = {"PATH=/usr/bin:/bin"}};
}

// Watches `pid` on the scheduler and waits for the end it reports.
std::optional<ProcessEnd> awaitEnd(ManualScheduler& scheduler, int pid) {
  std::optional<ProcessEnd> seen;
  auto watch = ProcessExitWatch::start(pid, scheduler.weak(), [&](ProcessEnd end) { seen = end; });
  EXPECT_TRUE(watch) << (watch ? "" : watch.error().description());
  if (!watch) return std::nullopt;
  testing::pumpUntil(scheduler, [&] { return seen.has_value(); });
  return seen;
}

TEST(ProcessExitWatch, TellsHowAChildEnded) {
  struct Case {
    const char* script;
    ProcessEnd end;
  };
  const Case cases[] = {
      {"exit 0", {ProcessEnd::Kind::exited, 0}},
      {"exit 3", {ProcessEnd::Kind::exited, 3}},
      {"kill -SEGV $$", {ProcessEnd::Kind::signalled, SIGSEGV}},
      {"kill -ABRT $$", {ProcessEnd::Kind::signalled, SIGABRT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ManualScheduler scheduler;
    const auto pid = ProcessLaunch::start(shellRunning(c.script));
    ASSERT_TRUE(pid);
    EXPECT_EQ(awaitEnd(scheduler, *pid), c.end);
    // The watch reaped it.
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  }
}

TEST(ProcessExitWatch, TheEndOfAnotherProcessesChildIsSeenWithoutItsStatus) {
  // The shell leaves a sleeper behind, a child of the shell's that outlives it.
  const auto started = testing::runCommand({"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(started.exitCode, 0) << started.summary();
  const int sleeper = std::stoi(started.output);
  ManualScheduler scheduler;
  std::optional<ProcessEnd> seen;
  auto watch = ProcessExitWatch::start(sleeper, scheduler.weak(), [&](ProcessEnd end) { seen = end; });
  ASSERT_TRUE(watch);
  ASSERT_EQ(::kill(sleeper, SIGSEGV), 0);
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return seen.has_value(); }));
  EXPECT_EQ(*seen, ProcessEnd{});
}

TEST(ProcessExitWatch, AProcessAlreadyGoneEndsTheWatchAtOnce) {
  const auto pid = ProcessLaunch::start(shellRunning("exit 0"));
  ASSERT_TRUE(pid);
  ASSERT_EQ(::waitpid(*pid, nullptr, 0), *pid);
  ManualScheduler scheduler;
  EXPECT_EQ(awaitEnd(scheduler, *pid), ProcessEnd{});
}

TEST(ProcessExitWatch, RefusesWhatIsNoProcessIdentifier) {
  ManualScheduler scheduler;
  const auto watch = ProcessExitWatch::start(0, scheduler.weak(), [](ProcessEnd) {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().description(), "process 0 cannot be watched: not a process identifier");
}

}  // namespace
}  // namespace tavrel

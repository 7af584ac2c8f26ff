#include "platform/logstream/linux/posix_log_stream_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

fs::path script(const testing::TempDir& dir, const std::string& name, const std::string& body, bool executable = true) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/bash\n" << body;
  ::chmod(path.c_str(), executable ? 0700 : 0600);
  return path;
}

// Collects what a child reports; waits on the real process with a generous bound that only
// guards against a hang (nothing here measures speed).
struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output, errors;
  std::optional<int> status;

  LogStreamProcessHandlers handlers() {
    return {
        [this](std::string_view chunk) { add(output, chunk); },
        [this](std::string_view chunk) { add(errors, chunk); },
        [this](int code) {
          std::lock_guard guard(mutex);
          status = code;
          changed.notify_all();
        },
    };
  }
  void add(std::string& into, std::string_view chunk) {
    std::lock_guard guard(mutex);
    into.append(chunk);
    changed.notify_all();
  }
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), predicate);
  }
  bool waitForExit() {
    return waitFor([&] { return status.has_value(); });
  }
};

TEST(PosixLogStreamLauncher, RunsTheArgumentVectorWithoutAShellAndReportsOutputErrorsAndStatus) {
  testing::TempDir dir;
  const auto tool = script(dir, "tool", "printf '%s\\n' \"$@\"\necho oops >&2\nexit 3\n");
  PosixLogStreamLauncher launcher;
  Collected collected;
  const std::vector<std::string> arguments{"stream", "a b", "$(touch " + (dir / "pwned").string() + ")", "*"};
  auto process = launcher.launch(tool, arguments, collected.handlers());
  ASSERT_TRUE(process) << process.error().message();
  EXPECT_GT((*process)->pid(), 0);
  ASSERT_TRUE(collected.waitForExit());

  std::lock_guard guard(collected.mutex);
  EXPECT_EQ(collected.output, "stream\na b\n$(touch " + (dir / "pwned").string() + ")\n*\n");
  EXPECT_EQ(collected.errors, "oops\n");
  EXPECT_EQ(collected.status, 3);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(PosixLogStreamLauncher, TerminateEndsTheChildAndItsStatusIsTheSignal) {
  PosixLogStreamLauncher launcher;
  Collected collected;
  const fs::path sleep = fs::canonical("/bin/sleep");
  auto process = launcher.launch(sleep, {"60"}, collected.handlers());
  ASSERT_TRUE(process);
  EXPECT_EQ(launcher.executablePath((*process)->pid()), sleep);
  (*process)->terminate();
  ASSERT_TRUE(collected.waitForExit());
  std::lock_guard guard(collected.mutex);
  EXPECT_EQ(collected.status, SIGTERM);
}

TEST(PosixLogStreamLauncher, AChildIsReapedEvenWhenAGrandchildKeepsItsPipesOpen) {
  testing::TempDir dir;
  const auto tool = script(dir, "tool", "echo ready\n(sleep 3) &\nexit 4\n");
  PosixLogStreamLauncher launcher;
  Collected collected;
  auto process = launcher.launch(tool, {}, collected.handlers());
  ASSERT_TRUE(process);
  ASSERT_TRUE(collected.waitForExit());
  std::lock_guard guard(collected.mutex);
  EXPECT_EQ(collected.status, 4);
  EXPECT_EQ(collected.output, "ready\n");
}

TEST(PosixLogStreamLauncher, DroppingTheProcessStopsItsHandlersAndEndsTheChild) {
  testing::TempDir dir;
  const auto tool = script(dir, "tool", "echo ready\nexec sleep 60\n");
  PosixLogStreamLauncher launcher;
  auto collected = std::make_shared<Collected>();
  auto process = launcher.launch(tool, {}, collected->handlers());
  ASSERT_TRUE(process);
  ASSERT_TRUE(collected->waitFor([&] { return !collected->output.empty(); }));
  const int pid = (*process)->pid();
  process->reset();
  // The reaper thread still collects the child; wait until the pid is gone.
  for (int i = 0; i < 6000 && launcher.executablePath(pid); ++i) ::usleep(10'000);
  EXPECT_FALSE(launcher.executablePath(pid));
  EXPECT_FALSE(collected->status.has_value());
}

TEST(PosixLogStreamLauncher, LaunchFailuresAreErrors) {
  testing::TempDir dir;
  PosixLogStreamLauncher launcher;
  Collected collected;
  EXPECT_FALSE(launcher.launch(dir / "missing", {}, collected.handlers()));
  EXPECT_FALSE(launcher.launch(script(dir, "plain", "exit 0\n", false), {}, collected.handlers()));
}

TEST(PosixLogStreamLauncher, ReadsAProcessExecutable) {
  PosixLogStreamLauncher launcher;
  EXPECT_EQ(launcher.executablePath(::getpid()), fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(launcher.executablePath(-5));
}

}  // namespace
}  // namespace tavrel

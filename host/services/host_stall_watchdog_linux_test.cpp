#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/clock.h"
#include "base/thread_pool.h"
#include "host/services/host_stall_watchdog.h"
#include "tests/support/folder_watch.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using ::testing::HasSubstr;

// Reads the clock only now and then, so that a capture almost always finds this thread in code
// of this program, whose frame chain is whole.
[[gnu::noinline]] void spinUntil(std::chrono::steady_clock::time_point end) {
  volatile std::uint64_t turns = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1'000'000; ++i) turns = turns + 1;
  }
}

// The stall itself: this thread does nothing else for `seconds`.
[[gnu::noinline]] void blockTheMainThreadInANamedFunction(double seconds) {
  spinUntil(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(seconds)));
  asm volatile("");
}

std::string readReport(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real capture: every thread of this test program interrupted by the signal, its frame
// chain walked, the addresses named from the program's own symbol table.
TEST(HostStallWatchdogLinux, TheReportNamesTheFunctionThatBlockedTheMainThread) {
  testing::TempDir folder;
  ThreadPool pool;
  const auto writer = pool.makeQueue("quolm.tavrel.stallwatch.report");
  std::mutex mutex;
  std::vector<std::string> lines;
  HostStallWatchdog::Configuration configuration;
  configuration.threshold = 0.5;
  configuration.tick = 0.05;
  configuration.reportDirectory = [&] { return std::optional(folder.path()); };
  configuration.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  configuration.buildDescription = "tavrel_host_ui_tests";
  auto watchdog = std::make_shared<HostStallWatchdog>(configuration, makeThreadCapturer(ThreadCapturerKind::real),
                                                      *writer, [] { return Clock::system().wallNow(); });
  watchdog->start();
  testing::FolderWatch watch(folder.path());

  watchdog->stepBegins();
  blockTheMainThreadInANamedFunction(2.0);
  watchdog->aboutToWait();

  const auto report = watch.until(
      [&]() -> std::optional<std::filesystem::path> {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
          const auto name = entry.path().filename().string();
          if (name.starts_with("stall-") && name.ends_with(".txt")) return entry.path();
        }
        return std::nullopt;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(report) << "no report was written";
  // The log line goes out before the file is written.
  std::string line;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    line = lines[0];
  }
  EXPECT_THAT(line, HasSubstr(" ended at="));
  EXPECT_THAT(line, HasSubstr("blockTheMainThreadInANamedFunction"));

  const std::string text = readReport(*report);
  // Kept in the build folder, beside the windows' pictures, for a person to read.
  std::filesystem::copy_file(*report, std::filesystem::current_path() / "stall_report_main_blocked.txt",
                             std::filesystem::copy_options::overwrite_existing);
  const auto main = text.find(" \u00b7 main \u00b7 ");
  ASSERT_NE(main, std::string::npos) << text;
  const auto next = text.find("\nThread ", main);
  const std::string mainSection = text.substr(main, next == std::string::npos ? std::string::npos : next - main);
  EXPECT_THAT(mainSection, HasSubstr("tavrel::(anonymous namespace)::blockTheMainThreadInANamedFunction(double) + "))
      << text;
  // Other threads are there too, the pool's among them, and the watcher is not.
  EXPECT_THAT(text, HasSubstr(" \u00b7 tavrel-pool \u00b7 "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("quolm.tavrel.st")));
  EXPECT_THAT(text, HasSubstr("\n=== Binary images ===\n0x"));
}

}  // namespace
}  // namespace tavrel

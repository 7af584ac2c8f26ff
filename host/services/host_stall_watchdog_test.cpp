#include "host/services/host_stall_watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/manual_scheduler.h"
#include "host/services/stall_report_writer.h"
#include "host/services/symbolicator.h"
#include "platform/stall/sim/sim_thread_capturer.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Functions of this program whose addresses stand in for captured frames, so that the report's
// lookups name them from the program's own symbol table.
// Each has a body long enough that an address a few bytes in stays inside it.
using StandIn = int (*)(int);
[[gnu::noinline]] int stalledInLayout(int n) {
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i * 3;
  return sum;
}
[[gnu::noinline]] int handlingTheClick(int n) {
  volatile int sum = 1;
  for (int i = 0; i < n; ++i) sum = sum * 5 + i;
  return sum;
}
[[gnu::noinline]] int runningTheEventLoop(int n) {
  volatile int sum = 2;
  for (int i = 0; i < n; ++i) sum = sum - i * 7;
  return sum;
}

std::uintptr_t inside(StandIn function) { return reinterpret_cast<std::uintptr_t>(function) + 1; }

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMainID = 0x101;
constexpr std::uint64_t kWatcherID = 0x999;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The watchdog on a scripted process and a virtual clock: the test plays the event loop (the
// two stamps) and the watcher (one tick per period), and runs the writer queue by hand.
class HostStallWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  void make(HostStallWatchdog::Configuration configuration) {
    configuration.reportDirectory = [this] { return std::optional(folder.path()); };
    configuration.log = [this](const std::string& line) { lines.push_back(line); };
    configuration.buildDescription = "TavrelMac 0.1.0 (7, Linux)";
    capturer->setThreads({{kMainID, "tavrel-host", "", {inside(stalledInLayout), inside(handlingTheClick) + 3,
                                                        inside(runningTheEventLoop) + 3}, 1, 5'000},
                          {0x202, "quolm.tavrel.ne", "", {inside(handlingTheClick)}, 3, 200},
                          {kWatcherID, "quolm.tavrel.st", "", {inside(runningTheEventLoop)}, 1, 10}});
    capturer->setCounters({.faults = 10, .footprint = 300ull << 20, .systemFreeBytes = 2048ull << 20, .pressure = 1});
    // The wall clock runs with the uptime clock, as it does while the computer is awake.
    watchdog = std::make_shared<HostStallWatchdog>(std::move(configuration), capturer, writer, [this] {
      return 800'000'000.0 + static_cast<double>(capturer->now()) / 1e9;
    });
    watchdog->startWithoutWatcher(kMainID, kWatcherID);
  }

  // The watcher's ticks up to `until` ns, at its own pace.
  void runWatcherUntil(std::uint64_t until) {
    while (now + watchdog->nextTickDelay() <= until) {
      now += watchdog->nextTickDelay();
      capturer->setNow(now);
      watchdog->tick(now, 0);
    }
  }
  void stepBegins() {
    capturer->setNow(now);
    watchdog->stepBegins();
  }
  // The main thread works in one step until the watcher's tick `seconds` after it began, then
  // waits for events.
  void blockMainThread(double seconds) {
    stepBegins();
    const std::uint64_t began = now;
    runWatcherUntil(began + HostStallWatchdog::nanoseconds(seconds) - 100'000'000);
    watchdog->aboutToWait();
    runWatcherUntil(began + HostStallWatchdog::nanoseconds(seconds) + kSecond);
  }
  std::vector<std::filesystem::path> reports() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  testing::TempDir folder;
  ManualScheduler writer{"quolm.tavrel.stallwatch.report"};
  std::shared_ptr<SimThreadCapturer> capturer = std::make_shared<SimThreadCapturer>();
  std::shared_ptr<HostStallWatchdog> watchdog;
  std::vector<std::string> lines;
  std::uint64_t now = 10 * kSecond;
};

TEST_F(HostStallWatchdogTest, ShortStepsAndLongWaitsAreNoStall) {
  struct Case {
    const char* what;
    double workSeconds;
  };
  for (const Case& c : {Case{"a step of 1.0 s", 1.0}, Case{"a step just under the threshold", 1.4}}) {
    blockMainThread(c.workSeconds);
    EXPECT_EQ(watchdog->stallSequence(), 0) << c.what;
  }
  // Waiting for events for ten minutes: no heartbeat, and the watcher sleeps half the threshold.
  watchdog->aboutToWait();
  EXPECT_EQ(watchdog->nextTickDelay(), 750'000'000u);
  runWatcherUntil(now + 600 * kSecond);
  writer.runUntilIdle();
  EXPECT_EQ(watchdog->stallSequence(), 0);
  EXPECT_EQ(capturer->captures(), 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(HostStallWatchdogTest, AStallOfTwoSecondsIsCapturedOnceLoggedAndReported) {
  blockMainThread(2.0);
  EXPECT_EQ(watchdog->stallSequence(), 1);
  EXPECT_EQ(capturer->captures(), 1);
  EXPECT_TRUE(watchdog->slotsHeld());
  writer.runUntilIdle();
  EXPECT_FALSE(watchdog->slotsHeld());

  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_THAT(line, HasSubstr("TavrelMac:stall main=2.00s ended at="));
  // The watcher is never part of a capture.
  EXPECT_THAT(line, HasSubstr(" captures=1 threads=2 late=0ms"));
  EXPECT_THAT(line, HasSubstr(" footprint=300\u2192300 "));
  EXPECT_THAT(line, HasSubstr(" main=[tavrel::stalledInLayout \u2190 tavrel::handlingTheClick \u2190 tavrel::runningTheEventLoop]"));
  EXPECT_THAT(line, HasSubstr(" queues=[quolm.tavrel.ne:waiting@tavrel::handlingTheClick \u2190 tavrel::handlingTheClick]"));
  const auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(line, HasSubstr(" report=Stalls/" + files[0].filename().string()));
  EXPECT_TRUE(line.ends_with(".txt"));

  const std::string report = readFile(files[0]);
  EXPECT_TRUE(report.starts_with("Tavrel stall report \u2014 TavrelMac 0.1.0 (7, Linux) \u00b7 pid 4242\n")) << report;
  EXPECT_THAT(report, HasSubstr(": 2.00 s (\u00b1 one 0.1 s tick).\n"));
  EXPECT_THAT(report, HasSubstr("\n=== Capture 1, 1.5 s after main stopped \u2014 2 threads ===\n"));
  EXPECT_THAT(report, Not(HasSubstr("=== Capture 2")));
  EXPECT_THAT(report, HasSubstr("\nThread 101 \u00b7 main \u00b7 running \u00b7 priority 31\n"));
  EXPECT_THAT(report, HasSubstr("::stalledInLayout(int) + 1\n"));
  EXPECT_THAT(report, HasSubstr("\n=== Binary images ===\n"));
}

TEST_F(HostStallWatchdogTest, ALongStallIsRecapturedReportedOnceMeanwhileAndFinallyUnderTheSameName) {
  stepBegins();
  const std::uint64_t beat = now;
  runWatcherUntil(beat + 17 * kSecond);
  EXPECT_EQ(capturer->captures(), 4);
  EXPECT_EQ(watchdog->stall().nextCaptureAt, beat + 13'500'000'000u + 4 * kSecond);
  writer.runUntilIdle();
  EXPECT_TRUE(lines.empty());

  runWatcherUntil(beat + 18 * kSecond);
  writer.runUntilIdle();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("main=17.50s still-stopped"));
  EXPECT_THAT(lines[0], HasSubstr("captures=4"));
  // The interim report keeps the slots for the final one.
  EXPECT_TRUE(watchdog->slotsHeld());
  const auto interim = reports();
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_THAT(readFile(interim[0]), HasSubstr("had not turned again 17.50 s later"));

  runWatcherUntil(beat + 19'900'000'000);
  watchdog->aboutToWait();
  runWatcherUntil(now + kSecond);
  writer.runUntilIdle();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("main=20.00s ended"));
  EXPECT_EQ(capturer->captures(), 4);
  EXPECT_EQ(reports(), interim);
  const std::string report = readFile(interim[0]);
  EXPECT_THAT(report, HasSubstr("turned again by"));
  for (const char* section : {"=== Capture 1, 1.5 s", "=== Capture 2, 5.5 s", "=== Capture 3, 9.5 s",
                              "=== Capture 4, 13.5 s"}) {
    EXPECT_THAT(report, HasSubstr(section));
  }
  // Unchanged threads are told once.
  EXPECT_THAT(report, HasSubstr(" \u00b7 cpu +0.0 ms since the last capture \u00b7 same stack as the last capture\n"));
  EXPECT_FALSE(watchdog->slotsHeld());
}

TEST_F(HostStallWatchdogTest, AStallWhileTheLastReportIsStillBeingWrittenIsLoggedWithoutCaptures) {
  blockMainThread(2.0);
  // The writer has not run: the first stall still holds the slots.
  blockMainThread(3.0);
  EXPECT_EQ(watchdog->stallSequence(), 2);
  EXPECT_EQ(capturer->captures(), 1);
  writer.runUntilIdle();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("main=3.00s ended"));
  EXPECT_THAT(lines[1], HasSubstr("captures=0 threads=0"));
  EXPECT_THAT(lines[1], Not(HasSubstr("report=")));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(HostStallWatchdogTest, AStallFoundAtTheFirstTickTakesThatTicksSampleAsItsBaseline) {
  stepBegins();
  now += 2 * kSecond;
  capturer->setNow(now);
  capturer->setCounters({.pageins = 7});
  watchdog->tick(now, 0);
  ASSERT_TRUE(watchdog->stall().active);
  EXPECT_EQ(watchdog->stall().before.taken, now);
  EXPECT_EQ(watchdog->stall().before.pageins, 7);
}

// The writer alone, over slots filled by hand.
class StallReportWriterTest : public ::testing::Test {
 protected:
  StallReportWriter writer(int retained = 20) {
    HostStallWatchdog::Configuration configuration;
    configuration.retainedReports = retained;
    configuration.reportDirectory = [this] { return std::optional(folder.path()); };
    configuration.log = [this](const std::string& line) { lines.push_back(line); };
    return StallReportWriter(configuration, {&first, &second}, 77, [] { return 100 * kSecond; },
                             [] { return 800'000'000.0; });
  }
  static void fill(CaptureSlot& slot, std::uint64_t takenAt,
                   const std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uintptr_t>>& threads) {
    slot.takenAt = takenAt;
    slot.threadCount = static_cast<int>(threads.size());
    for (int i = 0; i < slot.threadCount; ++i) {
      const auto& [id, name, cpu, frame] = threads[static_cast<std::size_t>(i)];
      slot.meta(i) = {id, 3, 0, cpu, 20, 1, id == kMainID, false};
      copyCaptureText(slot.name(i), name);
      slot.label(i)[0] = 0;
      slot.frames(i)[0] = frame;
    }
  }

  testing::TempDir folder;
  CaptureSlot first;
  CaptureSlot second;
  std::vector<std::string> lines;
};

TEST_F(StallReportWriterTest, ThreadsAreToldAgainstTheLastCaptureAndTheLogLineIsBounded) {
  std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uintptr_t>> threads{
      {kMainID, "tavrel-host", 1000, inside(stalledInLayout)}};
  for (int i = 0; i < 8; ++i) threads.push_back({0x300u + i, "quolm.tavrel.q" + std::to_string(i), 0, inside(handlingTheClick)});
  fill(first, 51 * kSecond, threads);
  threads[0] = {kMainID, "tavrel-host", 3500, inside(stalledInLayout)};
  threads[1] = {0x300, "quolm.tavrel.q0", 0, inside(runningTheEventLoop)};
  threads.push_back({0x400, "late-comer", 0, inside(runningTheEventLoop)});
  fill(second, 55 * kSecond, threads);
  writer().writeReport({.beat = 49'500'000'000, .end = 60 * kSecond, .finished = true, .ownsSlots = true, .captures = 2});

  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_THAT(line, HasSubstr("quolm.tavrel.q5:"));
  EXPECT_THAT(line, Not(HasSubstr("quolm.tavrel.q6:")));
  const std::string report = readFile(folder.path() / line.substr(line.find("report=Stalls/") + 14));
  EXPECT_THAT(report, HasSubstr("\nThread 101 \u00b7 main \u00b7 waiting \u00b7 priority 20 \u00b7 cpu +2.5 ms since the last "
                                "capture \u00b7 same stack as the last capture\n"));
  EXPECT_THAT(report, HasSubstr("\nThread 300 \u00b7 quolm.tavrel.q0 \u00b7 waiting \u00b7 priority 20 \u00b7 cpu +0.0 ms "
                                "since the last capture\n   0  0x"));
  // A thread first seen now has no figure to compare.
  EXPECT_THAT(report, HasSubstr("\nThread 400 \u00b7 late-comer \u00b7 waiting \u00b7 priority 20\n"));
  EXPECT_THAT(report, HasSubstr("quolm.tavrel.q7"));

  // Many long queue names: the line is cut at 1000 characters.
  for (int i = 0; i < 8; ++i) {
    copyCaptureText(first.name(i + 1), "quolm.tavrel." + std::string(50, 'x'));
    copyCaptureText(first.label(i + 1), "quolm.tavrel." + std::string(50, 'y'));
  }
  writer().writeReport({.beat = 49'500'000'000, .end = 60 * kSecond, .finished = true, .ownsSlots = true, .captures = 1});
  EXPECT_GT(lines.size(), 1u);
  EXPECT_EQ(lines.back().size(), 1000u);
}

TEST_F(StallReportWriterTest, OnlyTheNewestReportsAreKept) {
  for (int i = 0; i < 21; ++i) {
    std::ofstream(folder.path() / ("stall-2026-01-01T00-00-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"))
        << "x";
  }
  std::ofstream(folder.path() / "notes.txt") << "kept";
  writer().pruneReports(folder.path());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "stall-2026-01-01T00-00-00.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "stall-2026-01-01T00-00-01.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "notes.txt"));
  writer(1).pruneReports(folder.path());
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "stall-2026-01-01T00-00-20.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "stall-2026-01-01T00-00-19.txt"));
}

TEST(Symbolicator, NamesThisProgramsFunctionsStepsBackFromReturnAddressesAndCutsShortNames) {
  Symbolicator symbolicator;
  const auto start = reinterpret_cast<std::uintptr_t>(&stalledInLayout);
  const auto found = symbolicator.symbol(start, false);
  ASSERT_TRUE(found.name);
  EXPECT_EQ(*found.name, "tavrel::(anonymous namespace)::stalledInLayout(int)");
  EXPECT_EQ(found.start, start);
  // Anonymous namespaces are dropped before the argument list is cut off.
  EXPECT_EQ(symbolicator.shortName(start, false), "tavrel::stalledInLayout");
  // The first byte after a function, as a return address, is still that function.
  const auto after = symbolicator.symbol(reinterpret_cast<std::uintptr_t>(&handlingTheClick), true);
  EXPECT_NE(after.name, std::optional<std::string>("tavrel::(anonymous namespace)::handlingTheClick(int)"));
  // No image: "?" and no name.
  EXPECT_EQ(symbolicator.symbol(8, false), (Symbolicator::Symbol{"?", "", std::nullopt, 0}));
  EXPECT_THAT(symbolicator.binaryImagesText(), HasSubstr(found.image));
}

}  // namespace
}  // namespace tavrel

#include "core/logging/session_log_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "core/logging/log_date_format.h"
#include "platform/logstore/sim/fake_log_store.h"
#include "platform/logstream/sim/fake_log_stream_launcher.h"
#include "platform/storage/storage_paths.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Source = SessionLogRecorder::Source;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Whether the lines holding `needles` appear in this order, each once.
::testing::AssertionResult inOrderOnce(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t last = 0;
  for (const auto& needle : needles) {
    if (count(text, needle) != 1) {
      return ::testing::AssertionFailure() << "\"" << needle << "\" appears " << count(text, needle) << " times in\n"
                                           << text;
    }
    const auto at = text.find(needle);
    if (at < last) return ::testing::AssertionFailure() << "\"" << needle << "\" is out of order in\n" << text;
    last = at;
  }
  return ::testing::AssertionSuccess();
}

bool globalLogHas(std::string_view fragment) {
  for (const auto& line : TavrelLogTee::read(0, 0).lines) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// One line of the log tool's output format, stamped in UTC.
std::string toolLine(double date, const std::string& message, std::uint64_t thread = 5) {
  const double unixTime = date + kReferenceDateOffset;
  const auto seconds = static_cast<std::time_t>(unixTime);
  const auto micros = static_cast<long>((unixTime - static_cast<double>(seconds)) * 1e6 + 0.5);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld+0000", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
  return nlohmann::json{{"timestamp", stamp},
                        {"subsystem", "com.example.kit"},
                        {"threadID", thread},
                        {"eventMessage", message},
                        {"eventType", "logEvent"}}
             .dump() +
         "\n";
}

class SessionLogRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults defaults;
    DiagnosticsLogExporter::beginRun(defaults, scheduler);
    t0 = scheduler.wallNow();
  }
  void TearDown() override {
    scheduler.runUntilIdle();
    recorder.reset();
    scheduler.runUntilIdle();
  }
  // Ends this launch and sets up a fresh one (files, ring, store, tool and marker), for the next
  // case of a table.
  void relaunch() {
    TearDown();
    fs::remove_all(sessionLogs());
    ring = std::make_unique<TavrelLogTee::State>();
    store = std::make_unique<FakeLogStore>();
    launcher = std::make_unique<FakeLogStreamLauncher>();
    SetUp();
  }

  fs::path sessionLogs() const { return home.path() / "support" / "Tavrel" / "SessionLogs"; }
  fs::path runs() const { return sessionLogs() / "Runs"; }

  SessionLogRecorder::Environment environment() {
    SessionLogRecorder::Environment env;
    env.queues = &scheduler;
    env.folders = SessionLogFolders(home.path() / "support");
    env.readRing = [this](std::uint64_t after, double since) { return ring->read(after, since); };
    env.setRingWake = [this](TavrelLogTee::Wake wake) { ring->setWake(std::move(wake)); };
    env.streamAvailable = [this] { return streamOn; };
    env.makeStream = [this](LogStreamSource::Deliver deliver) {
      return LogStreamSource::make(std::move(deliver), "/opt/fake/log-tool", *launcher);
    };
    env.store = store.get();
    env.version = "1.4";
    env.build = "77";
    env.registersAsCurrent = false;
    return env;
  }

  void start(bool clock = true) {
    recorder = SessionLogRecorder::make("Tavrel (Linux)", "TavrelMac", clock, environment());
    scheduler.runUntilIdle();
  }
  void log(const std::string& text) { ring->append(text, scheduler.wallNow()); }
  void advance(double seconds) { scheduler.advance(seconds); }
  template <class F>
  auto onQueue(F body) {
    return recorder->queue().sync(body);
  }
  fs::path runFile() {
    return onQueue([&] { return recorder->runFile() ? recorder->runFile()->url() : fs::path(); });
  }
  fs::path sessionFile() {
    auto files = recorder->storedLogFiles();
    return files.empty() ? fs::path() : files.front();
  }
  std::shared_ptr<FakeLogStreamLauncher::Child> child() { return launcher->lastChild(); }

  testing::ScopedTavrelHome home;
  testing::ScopedTimeZone utc{testing::kUtc};
  ManualScheduler scheduler;
  std::unique_ptr<TavrelLogTee::State> ring = std::make_unique<TavrelLogTee::State>();
  std::unique_ptr<FakeLogStore> store = std::make_unique<FakeLogStore>();
  std::unique_ptr<FakeLogStreamLauncher> launcher = std::make_unique<FakeLogStreamLauncher>();
  bool streamOn = false;
  double t0 = 0;
  std::shared_ptr<SessionLogRecorder> recorder;
};

// --- The session log's span --------------------------------------------------------------

TEST_F(SessionLogRecorderTest, ASessionThatComesBackWithinTheLingerContinuesTheSameLog) {
  struct Case {
    bool stream;
    double away;  // seconds with no client
  };
  for (const Case c : {Case{false, 10}, Case{true, 10}, Case{true, 31}}) {
    SCOPED_TRACE(::testing::Message() << (c.stream ? "stream" : "walk") << " away " << c.away);
    relaunch();
    streamOn = c.stream;
    start();
    recorder->noteActiveSessions(1, "Studio");
    log("Tavrel: first client");
    advance(5);
    recorder->noteActiveSessions(0, "Studio");
    advance(c.away);  // with the stream, 31 s falls inside the 2.5 s the close waits
    recorder->noteActiveSessions(1, "Other");
    recorder->noteActiveSessions(2, "Third");
    log("Tavrel: back again");
    advance(60);

    const auto files = recorder->storedLogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "TavrelSession-TavrelMac-Studio-" + LogDateFormat::fileStamp(t0) + ".log");
    const auto text = readText(files[0]);
    const auto began = LogDateFormat::standardDescription(t0);
    EXPECT_TRUE(text.starts_with("Tavrel session log — Tavrel (Linux) — Studio — 1.4 (77)\nSession began " + began + " — log from " + began + "\n"
                                 "Tavrel's own lines are written as they are logged; the frameworks' are merged in by "
                                 "date, so the newest lines may be Tavrel's alone.\n\n"));
    EXPECT_TRUE(inOrderOnce(text, {"Tavrel: first client", "Tavrel: back again"}));
    EXPECT_EQ(count(text, "session ended"), 0u);
    EXPECT_EQ(recorder->liveLogFile(), files[0]);
    EXPECT_EQ(onQueue([&] { return recorder->activeSessions(); }), 2);
  }
}

TEST_F(SessionLogRecorderTest, TheLastClientLeavingClosesTheLogAfterTheLinger) {
  struct Case {
    bool stream;
    double closesAfter;  // seconds after the count reached 0
  };
  for (const Case c : {Case{false, 30.0}, Case{true, 32.5}}) {
    SCOPED_TRACE(c.stream ? "stream" : "walk");
    relaunch();
    streamOn = c.stream;
    start();
    recorder->noteActiveSessions(1, "Studio");
    log("Tavrel: hello");
    advance(2);
    recorder->noteActiveSessions(0, "Studio");
    scheduler.runUntilIdle();
    advance(c.closesAfter - 0.1);
    ASSERT_TRUE(recorder->mark());
    EXPECT_EQ(count(readText(sessionFile()), "session ended"), 0u);
    advance(0.2);
    EXPECT_FALSE(recorder->mark());
    const auto text = readText(sessionFile());
    EXPECT_EQ(count(text, "—— session ended "), 1u);
    EXPECT_EQ(count(text, "quitting"), 0u);
    EXPECT_TRUE(text.ends_with(" ——\n"));
  }
}

TEST_F(SessionLogRecorderTest, EndingWhileLingeringWritesBothClosingLines) {
  start();
  recorder->noteActiveSessions(1, "Studio");
  log("Tavrel: hello");
  advance(2);
  recorder->noteActiveSessions(0, "Studio");
  advance(10);
  const fs::path session = sessionFile();
  const fs::path run = runFile();
  recorder->flushAndEnd();

  const std::string closing = " 00:00:12 (the app was quitting) · Tavrel entries 1 · system 0 · system to "
                              "2025-12-31 23:59:59.000 ——\n";
  EXPECT_TRUE(readText(session).ends_with("  Tavrel: hello\n—— session ended" + closing)) << readText(session);
  EXPECT_TRUE(readText(run).ends_with("  Tavrel: hello\n—— run ended" + closing)) << readText(run);
  EXPECT_FALSE(recorder->mark());

  // The linger's close arrives later and finds nothing to do.
  const auto sessionBytes = readText(session), runBytes = readText(run);
  advance(60);
  EXPECT_EQ(readText(session), sessionBytes);
  EXPECT_EQ(readText(run), runBytes);
}

TEST_F(SessionLogRecorderTest, ACountBelowZeroCountsAsNone) {
  start();
  recorder->noteActiveSessions(-3, "Studio");
  recorder->noteActiveSessions(0, "Studio");
  advance(40);
  EXPECT_TRUE(recorder->storedLogFiles().empty());
  EXPECT_EQ(onQueue([&] { return recorder->activeSessions(); }), 0);
}

TEST_F(SessionLogRecorderTest, ASessionLogStartsNoEarlierThanTheLastClear) {
  start();
  log("Tavrel: before the clear");
  advance(50);
  UserDefaults defaults;
  DiagnosticsLogExporter::beginRun(defaults, scheduler);  // the user cleared the log now
  advance(5);
  log("Tavrel: after the clear");
  advance(5);
  recorder->noteActiveSessions(1, "Studio");
  advance(2);
  const auto text = readText(sessionFile());
  EXPECT_NE(text.find("— log from 2026-01-01 00:00:50 +0000\n"), std::string::npos) << text;
  EXPECT_EQ(count(text, "before the clear"), 0u);
  EXPECT_EQ(count(text, "after the clear"), 1u);  // back-filled from the run log's lines
}

TEST_F(SessionLogRecorderTest, OpeningASixthSessionLogPrunesTheOldest) {
  fs::create_directories(sessionLogs());
  for (int i = 0; i < 5; ++i) {
    const fs::path old = sessionLogs() / ("TavrelSession-TavrelMac-Old-2025-12-0" + std::to_string(i + 1) + "T00-00-00.log");
    std::ofstream(old) << "old";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  std::ofstream(sessionLogs() / "TavrelSession-OtherTag-x-2025-12-01T00-00-00.log") << "other";
  start();
  recorder->noteActiveSessions(1, "Studio");
  advance(1);
  const auto files = recorder->storedLogFiles();
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].filename(), "TavrelSession-TavrelMac-Studio-2026-01-01T00-00-00.log");
  EXPECT_FALSE(fs::exists(sessionLogs() / "TavrelSession-TavrelMac-Old-2025-12-01T00-00-00.log"));
  EXPECT_TRUE(fs::exists(sessionLogs() / "TavrelSession-OtherTag-x-2025-12-01T00-00-00.log"));
}

// --- Run logs ----------------------------------------------------------------------------

TEST_F(SessionLogRecorderTest, APreviousRunThatDidNotEndCleanlyIsReported) {
  start();
  EXPECT_EQ(recorder->previousRunLog(), std::nullopt);  // first launch
  log("Tavrel: first launch");
  advance(2);
  const fs::path killed = runFile();
  recorder.reset();  // the process died: no closing line

  advance(3);
  start();
  EXPECT_EQ(recorder->previousRunLog(), killed);
  recorder->flushAndEnd();

  advance(3);
  start();
  EXPECT_EQ(recorder->previousRunLog(), std::nullopt);  // the launch before ended cleanly
  recorder->flushAndEnd();

  std::ofstream(runs() / "TavrelRun-TavrelMac-2026-01-01T00-00-30.log");  // empty newest file
  advance(3);
  start();
  EXPECT_EQ(recorder->previousRunLog(), std::nullopt);
}

TEST_F(SessionLogRecorderTest, NineMebibytesOfLinesMakeThreeSegments) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "walk");
    relaunch();
    streamOn = stream;
    start();
    const std::string filler(990, 'x');
    int line = 0;
    for (int second = 0; second < 36; ++second) {
      for (int i = 0; i < 256; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "line %05d ", line++);
        log(number + filler);  // 1 KiB as written
      }
      advance(1);
    }
    recorder->flushAndEnd();

    const auto files = SessionLogFolders::runLogFiles("TavrelMac", runs());
    ASSERT_EQ(files.size(), 3u);
    std::string all;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto text = readText(files[i]);
      std::string header = "Tavrel run log — Tavrel (Linux) — 1.4 (77)\nLaunched " +
                           LogDateFormat::standardDescription(t0) + " — segment " + std::to_string(i + 1);
      if (i > 0) header += ", continuing " + files[i - 1].filename().string();
      EXPECT_TRUE(text.starts_with(header + "\nEverything this process logged.")) << text.substr(0, 300);
      if (i < 2) {
        // Full, less the unsettled tail that moved on to the next segment.
        EXPECT_GT(text.size(), 3u << 20);
        EXPECT_EQ(count(text, "—— continued in the next segment (2026-01-01T00-0"), 1u);
        EXPECT_TRUE(text.ends_with(") ——\n"));
      }
      all += text;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < line; i += 97) {
      char number[32];
      std::snprintf(number, sizeof number, "line %05d ", i);
      expected.push_back(number);
    }
    EXPECT_TRUE(inOrderOnce(all, expected));
    EXPECT_EQ(count(all, std::string(filler)), static_cast<std::size_t>(line));
  }
}

TEST_F(SessionLogRecorderTest, RunSegmentsNumberWithinOneSecondAndTheFolderKeepsSixteen) {
  fs::create_directories(runs());
  for (int day = 1; day <= 16; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "TavrelRun-TavrelMac-2025-12-%02dT00-00-00.log", day);
    std::ofstream(runs() / name) << "—— run ended";
  }
  std::ofstream(runs() / "TavrelRun-OtherTag-2025-11-01T00-00-00.log");
  std::ofstream(runs() / "notes.txt");
  start(false);
  const std::string big(4u << 20, 'y');
  log(big);
  recorder->checkpoint();  // drains and rolls within the launch's first second
  scheduler.runUntilIdle();

  EXPECT_TRUE(fs::exists(runs() / "TavrelRun-TavrelMac-2026-01-01T00-00-00.log"));
  EXPECT_TRUE(fs::exists(runs() / "TavrelRun-TavrelMac-2026-01-01T00-00-00-2.log"));
  EXPECT_EQ(SessionLogFolders::runLogFiles("TavrelMac", runs()).size(), 16u);
  EXPECT_FALSE(fs::exists(runs() / "TavrelRun-TavrelMac-2025-12-01T00-00-00.log"));
  EXPECT_FALSE(fs::exists(runs() / "TavrelRun-TavrelMac-2025-12-02T00-00-00.log"));
  EXPECT_TRUE(fs::exists(runs() / "TavrelRun-OtherTag-2025-11-01T00-00-00.log"));
  EXPECT_TRUE(fs::exists(runs() / "notes.txt"));
}

// --- Draining ----------------------------------------------------------------------------

TEST_F(SessionLogRecorderTest, LinesThatAgedOutOfTheRingLeaveANote) {
  ring = std::make_unique<TavrelLogTee::State>(3);  // the ring keeps 3 lines
  for (int i = 1; i <= 5; ++i) log("Tavrel: early " + std::to_string(i));
  start();  // the first drain never notes a loss
  for (const char* name : {"a", "b", "c", "d", "e"}) log(std::string("Tavrel: late ") + name);
  advance(1);
  const auto text = readText(runFile());
  EXPECT_EQ(count(text, "aged out"), 1u);
  EXPECT_TRUE(inOrderOnce(text, {"Tavrel: early 3", "Tavrel: early 5",
                                 "\n—— 2 of Tavrel's lines aged out before they were written ——\n"
                                 "00:00:00.000  Tavrel: late c\n",
                                 "Tavrel: late e"}));
  EXPECT_EQ(count(text, "early 2"), 0u);
  EXPECT_EQ(count(text, "late b"), 0u);
}

TEST_F(SessionLogRecorderTest, RepeatedFrameworkLinesFold) {
  const double T = 1000;
  struct Case {
    std::vector<SystemLogLine> lines;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {{{T, 1, "m"}, {T + 1, 2, "m"}, {T + 2, 1, "m"}}, {"  m\n", "  … the line above, 2 more times\n"}},
      {{{T, 1, "m"}, {T + 1, 1, "m"}}, {"  m\n", "  … the line above, 1 more time\n"}},
      {{{T, 1, "a"}, {T + 1, 1, "a"}, {T + 2, 1, "b"}, {T + 3, 1, "a"}},
       {"  a\n", "  … the line above, 1 more time\n", "  b\n", "  a\n"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto folded = SessionLogRecorder::foldFrameworkLines(c.lines);
    ASSERT_EQ(folded.size(), c.written.size());
    for (std::size_t i = 0; i < folded.size(); ++i) EXPECT_TRUE(folded[i].text.ends_with(c.written[i])) << folded[i].text;
  }
  // A repeat note carries the date of the last repeat.
  const auto folded = SessionLogRecorder::foldFrameworkLines(cases[0].lines);
  EXPECT_EQ(folded[1].date, T + 2);
}

TEST_F(SessionLogRecorderTest, WalkedLinesSeenLiveAreDroppedOneForOne) {
  const double T = 1000;
  const std::vector<SystemLogLine> known{{T, 1, "a"}, {T + 5, 1, "b"}};
  const std::vector<SystemLogLine> walked{{T + 0.04, 1, "a"}, {T, 1, "a"}, {T, 2, "a"}, {T + 0.2, 1, "b"},
                                          {T + 5, 1, "b"}};
  const auto all = SessionLogRecorder::dropLinesSeenLive(walked, known, 1e18);
  EXPECT_EQ(all.dropped, 2);
  EXPECT_EQ(all.lines, (std::vector<SystemLogLine>{{T, 1, "a"}, {T, 2, "a"}, {T + 0.2, 1, "b"}}));
  // Known lines after the through date (plus 0.05 s) are not used.
  const auto early = SessionLogRecorder::dropLinesSeenLive(walked, known, T + 1);
  EXPECT_EQ(early.dropped, 1);
}

// --- The frameworks' sources -------------------------------------------------------------

TEST_F(SessionLogRecorderTest, LiveAndWalkedLinesMeetWithoutDuplicatesOrGaps) {
  streamOn = true;
  store->addSystem(t0 + 0.1, "A only in the store", 5);
  start();
  ASSERT_EQ(onQueue([&] { return recorder->source(); }), Source::stream);
  recorder->noteActiveSessions(1, "Studio");

  store->addSystem(t0 + 0.5, "B live and stored", 5);
  child()->writeOutput(toolLine(t0 + 0.5, "B live and stored"));
  advance(1);
  store->addSystem(t0 + 1.2, "C missed by the stream", 5);
  store->addSystem(t0 + 1.5, "D live and stored", 5);
  child()->writeOutput(toolLine(t0 + 1.5, "D live and stored"));
  advance(1);  // 2 s after the attach the gap walk reads the store up to now
  store->addSystem(t0 + 3, "E live and stored", 5);
  child()->writeOutput(toolLine(t0 + 3, "E live and stored"));
  advance(5);
  const fs::path session = sessionFile();
  recorder->flushAndEnd();

  const std::vector<std::string> order{"A only in the store", "B live and stored", "C missed by the stream",
                                       "D live and stored", "E live and stored"};
  EXPECT_TRUE(inOrderOnce(readText(runFile().empty() ? SessionLogFolders::runLogFiles("TavrelMac", runs()).back()
                                                 : runFile()),
                          order));
  EXPECT_TRUE(inOrderOnce(readText(session), order));
  const auto run = readText(SessionLogFolders::runLogFiles("TavrelMac", runs()).back());
  EXPECT_NE(run.find("· read from the store for 2025-12-31 23:59:59.000 – 2026-01-01 00:00:02.000, the live log "
                     "after: scanned=4 kept=4 twice=2 ——\n"),
            std::string::npos)
      << run;
  EXPECT_NE(run.find("· system 5 · system to "), std::string::npos) << run;
}

TEST_F(SessionLogRecorderTest, StreamDeathsSwitchToWalks) {
  struct Case {
    bool delivers;         // whether a stream ever delivered lines
    std::size_t children;  // streams started before the switch
  };
  for (const Case c : {Case{true, 3}, Case{false, 1}}) {
    SCOPED_TRACE(c.delivers ? "delivering" : "silent");
    relaunch();
    const auto before = launcher->children().size();
    streamOn = true;
    start();
    advance(3);  // attached; the first gap walk ran
    double downtime = 0;
    for (std::size_t death = 0; death < c.children; ++death) {
      ASSERT_EQ(launcher->children().size(), before + death + 1);
      if (c.delivers) child()->writeOutput(toolLine(scheduler.wallNow(), "live " + std::to_string(death)));
      advance(1);
      child()->exit(1);
      scheduler.runUntilIdle();
      downtime = scheduler.wallNow() + 0.5;
      store->addSystem(downtime, "while no stream ran " + std::to_string(death), 5);
      advance(3);
    }
    EXPECT_EQ(launcher->children().size(), before + c.children);
    EXPECT_EQ(onQueue([&] { return recorder->source(); }), Source::walk);
    EXPECT_FALSE(onQueue([&] { return recorder->isStreamAttached(); }));
    EXPECT_TRUE(globalLogHas("Tavrel:sessionlog live framework log ended — exit 1; walking the store instead"));
    if (c.delivers) {
      EXPECT_TRUE(globalLogHas("Tavrel:sessionlog live framework log ended — exit 1; restarting"));
    }

    // The store walk after the switch fills in what no stream saw.
    advance(240);
    recorder->flushAndEnd();
    const auto text = readText(SessionLogFolders::runLogFiles("TavrelMac", runs()).back());
    for (std::size_t death = 0; death < c.children; ++death) {
      EXPECT_EQ(count(text, "while no stream ran " + std::to_string(death)), 1u) << text;
      if (c.delivers) {
        EXPECT_EQ(count(text, "live " + std::to_string(death)), 1u) << text;
      }
    }
    EXPECT_NE(text.find(" inWindow="), std::string::npos);  // a walk's checkpoint line
  }
}

TEST_F(SessionLogRecorderTest, AStreamThatCannotStartLeavesTheFrameworksToWalks) {
  streamOn = true;
  launcher->failLaunches(std::make_error_code(std::errc::permission_denied));
  start();
  EXPECT_EQ(onQueue([&] { return recorder->source(); }), Source::walk);
  EXPECT_TRUE(globalLogHas("Tavrel:sessionlog live framework log unavailable — Permission denied; walking the store "
                           "instead"));
}

TEST_F(SessionLogRecorderTest, OrdinaryWalksResumeWithoutRewritingWhatTheyWrote) {
  start();
  store->addSystem(t0 + 119, "b arrives early", 5);  // after the first walk's end moment
  advance(120);                                     // first walk; b is written provisionally
  store->addSystem(t0 + 118.5, "c arrives late", 5);  // stamped before b, in the store only now
  advance(120);                                     // second walk: c is new, b was written
  advance(120);                                     // third walk resumes after b
  recorder->flushAndEnd();
  const auto text = readText(SessionLogFolders::runLogFiles("TavrelMac", runs()).back());
  EXPECT_TRUE(inOrderOnce(text, {"c arrives late", "b arrives early"}));
  EXPECT_EQ(store->passes(), 3);
}

TEST_F(SessionLogRecorderTest, WhenTheStoreCannotBeReadOwnLinesStillSettle) {
  store->setFailure(LogStoreError{LogStoreError::Code::unavailable, "no journal"});
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "walk");
    if (stream) {
      relaunch();
      store->setFailure(LogStoreError{LogStoreError::Code::unavailable, "no journal"});
    }
    streamOn = stream;
    start();
    recorder->noteActiveSessions(1, "Studio");
    log("Tavrel: one");
    advance(130);  // past the first walk (or the gap walk, with the stream)
    log("Tavrel: two");
    advance(5);
    const auto mark = recorder->mark();
    ASSERT_TRUE(mark);
    const auto text = readText(mark->url);
    EXPECT_EQ(count(text, "checkpoint"), stream ? 1u : 0u);  // only the live one: no walk form
    EXPECT_LE(mark->settled, static_cast<std::int64_t>(text.find("  Tavrel: two")));
    EXPECT_GT(mark->settled, static_cast<std::int64_t>(text.find("  Tavrel: one")));
  }
}

TEST_F(SessionLogRecorderTest, StoreWalksTakeTheirTurnOnTheClock) {
  start();
  const fs::path run = runFile();
  advance(60);
  recorder->checkpoint();  // an extra walk now
  scheduler.runUntilIdle();
  EXPECT_TRUE(globalLogHas("Tavrel:sessionlog checkpoint own=0 lines 0 bytes since last · drain max "));
  EXPECT_EQ(store->passes(), 1);
  advance(60);  // the clock's first tick: the last walk ended 60 s ago
  EXPECT_TRUE(globalLogHas(" · frameworks not due for 60s (last 0ms)"));
  EXPECT_EQ(store->passes(), 1);
  advance(120);
  EXPECT_EQ(store->passes(), 2);
  EXPECT_NE(readText(run).find("—— checkpoint 00:01:00 · Tavrel entries 0 · system 0 · scanned=0 inWindow=0 kept=0 "
                           "twice=0 from=2025-12-31 23:59:59.000 system to 2026-01-01 00:00:58.000 ——\n"),
            std::string::npos)
      << readText(run);
}

TEST_F(SessionLogRecorderTest, WithTheLiveStreamEveryTickWritesALiveCheckpointIntoEachFile) {
  streamOn = true;
  start();
  recorder->noteActiveSessions(1, "Studio");
  child()->writeOutput(toolLine(t0 + 1, "kit line") + toolLine(t0 + 1.5, "played feedback <x>"));
  advance(120);
  for (const auto& file : {runFile(), sessionFile()}) {
    const auto text = readText(file);
    EXPECT_EQ(count(text, " · live: received=2 noise=1 system to 2026-01-01 00:01:58.000 ——\n"), 1u) << text;
  }
  advance(120);
  EXPECT_EQ(count(readText(sessionFile()), " · live: received=0 noise=0 system to "), 1u);
  EXPECT_TRUE(globalLogHas(" · frameworks live"));
}

// --- Reports and snapshots ---------------------------------------------------------------

TEST_F(SessionLogRecorderTest, TrimsACopyToADevicesSpan) {
  std::string log = std::string(298, 'h') + "\n\n" + std::string(3699, 'a') + "\n" + std::string(5999, 'b') + "\n";
  ASSERT_EQ(log.size(), 10'000u);
  const std::string notice =
      "—— trimmed: 3700 earlier bytes, covering other devices' time on this Mac before this one connected. This Mac's "
      "own Report a Problem sends the whole span ——\n";
  EXPECT_EQ(notice.size(), 164u);
  const auto copy = SessionLogRecorder::trimmed(log, 4000);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 6464u);
  EXPECT_EQ(*copy, log.substr(0, 300) + notice + log.substr(4000));
  EXPECT_EQ(SessionLogRecorder::trimmed(log, 4500), copy);  // inside a line: cut at its start

  struct Case {
    std::string log;
    std::int64_t offset;
  };
  const Case untouched[] = {
      {log, 0}, {log, -4}, {log, 10'000}, {log, 20'000}, {log, 200}, {log, 301}, {std::string(500, 'z') + "\n", 100},
  };
  for (const auto& c : untouched) EXPECT_FALSE(SessionLogRecorder::trimmed(c.log, c.offset)) << c.offset;
}

TEST_F(SessionLogRecorderTest, TwoDevicesAskingForTheirTrimmedLogsGetCopiesOfTheirOwn) {
  start();
  recorder->noteActiveSessions(1, "Studio");
  log("Tavrel: before the second device");
  advance(1);
  const auto mark = recorder->mark();
  ASSERT_TRUE(mark);
  log("Tavrel: after the second device");
  advance(1);

  std::vector<std::optional<fs::path>> answers;
  for (int i = 0; i < 2; ++i) {
    recorder->currentSessionLog(mark, [&](std::optional<fs::path> path) { answers.push_back(std::move(path)); });
  }
  scheduler.runUntilIdle();
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_NE(*answers[0], *answers[1]);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer->filename(), mark->url.filename());
    EXPECT_EQ(answer->parent_path().parent_path(), StoragePaths::temporary());
    const auto text = readText(*answer);
    EXPECT_NE(text.find("\n\n—— trimmed: "), std::string::npos);
    EXPECT_EQ(count(text, "before the second device"), 0u);
    EXPECT_EQ(count(text, "after the second device"), 1u);
  }
  EXPECT_TRUE(globalLogHas("Tavrel:report trimmed the session log to this device — kept "));
  EXPECT_TRUE(globalLogHas("Tavrel:report own log brought up to date — waitMs=0 (walked) workMs="));

  // No mark, or one of an earlier log, gives the whole live log.
  for (auto other : {std::optional<SessionLogRecorder::Mark>(),
                     std::optional(SessionLogRecorder::Mark{sessionLogs() / "earlier.log", 100, 100})}) {
    std::optional<fs::path> answer;
    recorder->currentSessionLog(other, [&](std::optional<fs::path> path) { answer = std::move(path); });
    scheduler.runUntilIdle();
    EXPECT_EQ(answer, mark->url);
  }
}

TEST_F(SessionLogRecorderTest, ReportsSayHowTheFrameworksLinesCameIn) {
  for (bool stream : {false, true}) {
    relaunch();
    streamOn = stream;
    start();
    std::string note;
    recorder->catchUpForReport([&](std::string n) { note = std::move(n); });
    scheduler.runUntilIdle();
    EXPECT_EQ(note, stream ? "live" : "walked");
  }
  std::optional<fs::path> none = fs::path("x");
  recorder->currentSessionLog([&](std::optional<fs::path> path) { none = std::move(path); });
  scheduler.runUntilIdle();
  EXPECT_EQ(none, std::nullopt);  // no session log open
}

TEST_F(SessionLogRecorderTest, ALiveSnapshotIsALineCompleteCopy) {
  start();
  EXPECT_FALSE(recorder->liveLogSnapshot());
  recorder->noteActiveSessions(1, "Studio");
  log("Tavrel: one");
  log("Tavrel: two");
  advance(1);
  const auto mark = recorder->mark();
  ASSERT_TRUE(mark);
  const auto snapshot = recorder->liveLogSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->file, mark->url);
  EXPECT_TRUE(snapshot->url.filename().string().starts_with("sessionlog-"));
  EXPECT_EQ(snapshot->url.extension(), ".log");
  EXPECT_EQ(readText(snapshot->url), readText(mark->url).substr(0, static_cast<std::size_t>(mark->offset)));
  EXPECT_EQ(snapshot->settled, std::min(mark->offset, mark->settled));
  fs::remove(snapshot->url);
}

TEST(SessionLogRecorderCurrent, TheFirstRegisteredRecorderIsCurrentAndClearsResetItsCounts) {
  // Like the host's, the registered recorder lives for the rest of the process, so what it runs
  // on lives on too.
  static auto* pool = new ThreadPool(1);
  static auto* ring = new TavrelLogTee::State();
  static auto* store = new FakeLogStore();
  testing::TempDir dir;
  auto environment = [&] {
    SessionLogRecorder::Environment env;
    env.queues = pool;
    env.folders = SessionLogFolders(dir.path());
    env.sessionMarker = [] { return Clock::system().wallNow() - 10; };
    env.readRing = [](std::uint64_t after, double since) { return ring->read(after, since); };
    env.setRingWake = [](TavrelLogTee::Wake wake) { ring->setWake(std::move(wake)); };
    env.streamAvailable = [] { return false; };
    env.store = store;
    env.temporaryDirectory = [path = dir.path()] { return path; };
    return env;
  };
  auto first = SessionLogRecorder::make("Tavrel (Linux)", "TavrelMac", false, environment());
  if (SessionLogRecorder::current() != first) GTEST_SKIP() << "a recorder was registered earlier in this process";
  auto second = SessionLogRecorder::make("Tavrel (Linux)", "Other", false, environment());
  EXPECT_EQ(SessionLogRecorder::current(), first);
  second->flushAndEnd();

  // Drained directly: a store walk would still be running on the pool when the process exits.
  ring->append("Tavrel: counted", Clock::system().wallNow());
  EXPECT_EQ(first->queue().sync([&] {
    first->drainTee();
    return first->oursSinceClear();
  }),
            1);
  SessionLogRecorder::noteLogCleared();
  EXPECT_EQ(first->queue().sync([&] { return first->oursSinceClear(); }), 0);
  first->flushAndEnd();
}

}  // namespace
}  // namespace tavrel

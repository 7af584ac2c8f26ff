#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>
#include <set>

#include "base/manual_scheduler.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/log_date_format.h"
#include "core/logging/session_log_recorder.h"
#include "platform/logstore/sim/fake_log_store.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using ExportError = DiagnosticsLogExporter::ExportError;
constexpr std::int64_t kCap = DiagnosticsLogExporter::kExportCap;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

void setModified(const fs::path& file, double unixSeconds) {
  const timeval times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(DiagnosticsLogExport, TheCapDropsWholeLinesFromTheFront) {
  struct Case {
    std::string name;
    std::int64_t size;
    std::int64_t feed;  // position of the first line feed at or after the excess; -1: none
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", kCap, -1, 0},
      {"one byte over, a line feed right there", kCap + 1, 1, 2},
      {"one byte over, line feed later", kCap + 1, 50, 51},
      {"4,194,400 bytes, line feed at 120", 4'194'400, 120, 121},
      {"no line feed after the excess", 4'194'400, -1, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut(static_cast<std::size_t>(c.size), 'x');
    if (c.feed >= 0) cut[static_cast<std::size_t>(c.feed)] = '\n';
    cut[0] = '\n';  // before the excess: never where the cut goes
    EXPECT_EQ(DiagnosticsLogExporter::droppedByCap(c.size, cut), c.want);
    // Only the cut's last bytes are needed.
    const auto tail = std::string_view(cut).substr(static_cast<std::size_t>(c.size - std::min(c.size, kCap)));
    EXPECT_EQ(DiagnosticsLogExporter::droppedByCap(c.size, tail), c.want);
  }
}

class DiagnosticsLogExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiagnosticsLogExporter::beginRun(defaults, scheduler);
    marker = scheduler.wallNow();
    scheduler.advance(30);
  }
  void TearDown() override {
    scheduler.runUntilIdle();
    recorder.reset();
    scheduler.runUntilIdle();
  }

  void startRecorder() {
    SessionLogRecorder::Environment env;
    env.queues = &scheduler;
    env.folders = SessionLogFolders(home.path() / "support");
    env.readRing = [this](std::uint64_t after, double since) { return ring.read(after, since); };
    env.setRingWake = [this](TavrelLogTee::Wake wake) { ring.setWake(std::move(wake)); };
    env.streamAvailable = [] { return false; };
    env.store = &store;
    env.registersAsCurrent = false;
    recorder = SessionLogRecorder::make("Tavrel (Linux)", "TavrelMac", false, std::move(env));
    scheduler.runUntilIdle();
  }
  void log(const std::string& text) { ring.append(text, scheduler.wallNow()); }

  DiagnosticsLogExporter::ExportEnvironment environment() {
    DiagnosticsLogExporter::ExportEnvironment env;
    env.defaults = &defaults;
    env.clock = &scheduler;
    env.recorder = [this] { return recorder; };
    env.store = &store;
    env.folder = exports.path();
    return env;
  }
  std::expected<fs::path, ExportError> exportLogs(std::optional<double> since = std::nullopt) {
    return DiagnosticsLogExporter::exportLogs(environment(), "Tavrel (Linux)", "Ann's Phone/2", since);
  }
  std::string heading(double from) const {
    return "Tavrel diagnostic log — Tavrel (Linux) — Ann's Phone/2\nExported " + LogDateFormat::standardDescription(scheduler.wallNow()) + " — since " +
           LogDateFormat::standardDescription(from) + "\n";
  }
  std::vector<std::shared_ptr<MergedLogFile>> segments() {
    return recorder->queue().sync([&] { return recorder->runSegments(); });
  }

  testing::ScopedTavrelHome home;
  testing::ScopedTimeZone utc{testing::kUtc};
  testing::TempDir exports;
  UserDefaults defaults;
  ManualScheduler scheduler;
  TavrelLogTee::State ring;
  FakeLogStore store;
  std::shared_ptr<SessionLogRecorder> recorder;
  double marker = 0;
};

TEST_F(DiagnosticsLogExportTest, WithoutARunLogTheExportIsReadFromTheLogStore) {
  store.addSystem(marker - 5, "before the export's start");
  store.addSystem(marker - 0.5, "kit started");
  store.add({marker + 1, true, "quolm.tavrel", 7, "TavrelMac: hosting"});
  store.addSystem(marker + 2, "kit said");
  store.addSystem(marker + 40, "after since");

  struct Case {
    std::string name;
    std::optional<double> since;
    double from;
    std::string counts;
    std::string lines;
  };
  const std::string all = "23:59:59.500  kit started\n00:00:01.000  TavrelMac: hosting\n00:00:02.000  kit said\n"
                          "00:00:40.000  after since\n";
  const std::vector<Case> cases = {
      {"no since", std::nullopt, marker, "Tavrel entries: 1 — system entries: 3\n", all},
      {"since before the marker", marker - 100, marker, "Tavrel entries: 1 — system entries: 3\n", all},
      {"since after the marker", marker + 30, marker + 30, "Tavrel entries: 0 — system entries: 1\n",
       "00:00:40.000  after since\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = exportLogs(c.since);
    ASSERT_TRUE(file.has_value()) << file.error().description();
    EXPECT_EQ(file->parent_path(), exports.path());
    // Labels appear unchanged in the text and cleaned in the name, with a UTC stamp.
    EXPECT_EQ(file->filename(), "Tavrel-Tavrel_Linux-Ann_s_Phone_2-" + std::string("2026-01-01T00-00-30Z") + ".log");
    EXPECT_EQ(read(*file), heading(c.from) + c.counts + "\n" + c.lines);
    fs::remove(*file);
  }

  // A recorder whose run has ended has no run log to cut from.
  startRecorder();
  recorder->flushAndEnd();
  auto afterRun = exportLogs();
  ASSERT_TRUE(afterRun.has_value());
  EXPECT_TRUE(read(*afterRun).ends_with(all));
  fs::remove(*afterRun);

  store.setFailure(LogStoreError{LogStoreError::Code::unavailable, "no journal"});
  auto failed = exportLogs();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ExportError::Kind::logStore);
  EXPECT_TRUE(fs::is_empty(exports.path()));
}

TEST_F(DiagnosticsLogExportTest, TheExportIsCutFromTheRunLogSinceItsStart) {
  startRecorder();
  log("TavrelMac: early line");
  scheduler.advance(100);
  log("TavrelMac: late line");
  scheduler.advance(2);

  const auto run = segments().front();
  const std::string runText = read(run->url());
  auto whole = exportLogs();
  ASSERT_TRUE(whole.has_value()) << whole.error().description();
  const double through = recorder->queue().sync([&] { return recorder->systemThrough(); });
  EXPECT_EQ(read(*whole), heading(marker) + "Tavrel entries: 2 — system entries: 0\n" +
                              "From this run's log on disk — the frameworks' lines to their last walk, to " +
                              LogDateFormat::fullStamp(through) + "; Tavrel's to now.\n\n" +
                              runText.substr(static_cast<std::size_t>(run->headerEnd())));

  auto late = exportLogs(marker + 60);
  ASSERT_TRUE(late.has_value());
  const std::string text = read(*late);
  EXPECT_EQ(text.find("early line"), std::string::npos);
  EXPECT_NE(text.find("late line"), std::string::npos);
  EXPECT_NE(text.find(" — since " + LogDateFormat::standardDescription(marker + 60) + "\n"), std::string::npos);
}

// The bytes the export should carry: every existing segment from its first line in the
// window, then cut by the cap.
struct ExpectedCut {
  std::string body;
  std::int64_t dropped = 0;
};
ExpectedCut expectedCut(const std::vector<std::shared_ptr<MergedLogFile>>& parts, double cutoff) {
  std::string cut;
  for (const auto& part : parts) {
    if (!fs::exists(part->url())) continue;
    cut += read(part->url()).substr(static_cast<std::size_t>(part->offsetOfFirstLineAtOrAfter(cutoff)));
  }
  const auto dropped = DiagnosticsLogExporter::droppedByCap(static_cast<std::int64_t>(cut.size()), cut);
  return {cut.substr(static_cast<std::size_t>(dropped)), dropped};
}

TEST_F(DiagnosticsLogExportTest, ALongRunIsCappedAtALineStartAndAMissingSegmentIsLeftOut) {
  startRecorder();
  const std::string filler(1000, 'x');
  for (int i = 0; i < 4400; ++i) log("TavrelMac: line " + std::to_string(i) + " " + filler);
  scheduler.advance(2);  // the drain rolls the run log over past 4 MiB
  for (int i = 4400; i < 5000; ++i) log("TavrelMac: line " + std::to_string(i) + " " + filler);
  scheduler.advance(2);
  const auto parts = segments();
  ASSERT_GE(parts.size(), 2u);

  auto file = exportLogs();
  ASSERT_TRUE(file.has_value()) << file.error().description();
  const auto want = expectedCut(parts, marker - 1);
  ASSERT_GT(want.dropped, 0);
  const std::string text = read(*file);
  const std::string notice = "—— the first " + std::to_string(want.dropped) +
                             " bytes since then are not in this export, to keep it mailable; they are in "
                             "SessionLogs/Runs on this device ——\n";
  EXPECT_TRUE(text.ends_with("; Tavrel's to now.\n\n" + notice + want.body));
  EXPECT_LE(want.body.size(), static_cast<std::size_t>(kCap));
  EXPECT_GT(want.body.size(), static_cast<std::size_t>(kCap) - 1100);
  EXPECT_TRUE(want.body.starts_with("00:00:"));  // a whole line
  EXPECT_NE(text.find("line 4999 "), std::string::npos);

  // The first segment deleted meanwhile: the export is the rest.
  fs::remove(parts[0]->url());
  auto rest = exportLogs();
  ASSERT_TRUE(rest.has_value());
  const auto wantRest = expectedCut(parts, marker - 1);
  EXPECT_TRUE(read(*rest).ends_with("; Tavrel's to now.\n\n" + wantRest.body));
  EXPECT_NE(read(*rest).find("line 4999 "), std::string::npos);
}

TEST_F(DiagnosticsLogExportTest, OnlyTheFiveNewestExportsAreKept) {
  const double base = 1'700'000'000;
  const std::vector<std::string> earlier = {"Tavrel-a-1.log", "Tavrel-b-2.log", "Tavrel-c-3.log", "Tavrel-d-4.log",
                                            "Tavrel-e-5.log", "Tavrel-f-6.log", "Tavrel-g-7.log"};
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    write(exports.path() / earlier[i], "old");
    setModified(exports.path() / earlier[i], base + static_cast<double>(i));
  }
  // Never exports: another letter case, another extension, another prefix.
  const std::vector<std::string> others = {"tavrel-lower.log", "Tavrel-upper.LOG", "Tavrel-x.log.txt", "Other.log",
                                           "TAVREL-shout.log"};
  for (const auto& name : others) {
    write(exports.path() / name, "keep");
    setModified(exports.path() / name, base - 1000);
  }

  auto file = exportLogs();
  ASSERT_TRUE(file.has_value());
  std::set<std::string> want(others.begin(), others.end());
  want.insert(file->filename().string());
  want.insert(earlier.end() - 4, earlier.end());
  EXPECT_EQ(namesIn(exports.path()), want);
}

TEST_F(DiagnosticsLogExportTest, ClearingMovesTheMarker) {
  scheduler.advance(50);
  DiagnosticsLogExporter::clearLogs(defaults, scheduler);
  EXPECT_EQ(DiagnosticsLogExporter::sessionMarker(defaults, scheduler), scheduler.wallNow());
  auto file = exportLogs(marker);
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(read(*file).find(" — since " + LogDateFormat::standardDescription(scheduler.wallNow()) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrel

#include "core/logging/session_log_folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::kBerlinTime;
using testing::ScopedTavrelHome;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::utcDate;

void write(const fs::path& path, std::string_view contents = "x") { std::ofstream(path, std::ios::binary) << contents; }

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(SessionLogFolders, MakesTheLayoutUnderApplicationSupport) {
  TempDir dir;
  const SessionLogFolders folders(dir / "Application Support");
  const fs::path root = dir / "Application Support" / "Tavrel" / "SessionLogs";
  EXPECT_EQ(folders.sessionLogsDirectory(), root);
  EXPECT_EQ(folders.subdirectory("Runs"), root / "Runs");
  EXPECT_EQ(folders.stallReportsDirectory(), root / "Stalls");
  EXPECT_EQ(folders.clientLogsDirectory("Ann's iPhone"), root / "Clients" / "Ann_s_iPhone");
  EXPECT_EQ(folders.clientLogsDirectory("../../escape"), root / "Clients" / "escape");
  for (const auto& made : {root / "Runs", root / "Stalls", root / "Clients" / "Ann_s_iPhone"}) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
  }
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SessionLogFolders, StandardFoldersLiveUnderTheUsersDataFolder) {
  ScopedTavrelHome home;
  EXPECT_EQ(SessionLogFolders::standard().sessionLogsDirectory(),
            home.path() / "data" / "tavrel" / "Tavrel" / "SessionLogs");
}

TEST(SessionLogFolders, AFileInThePlaceOfTheFolderDisablesEverything) {
  TempDir dir;
  fs::create_directories(dir / "Tavrel");
  write(dir / "Tavrel" / "SessionLogs");
  const SessionLogFolders folders(dir.path());
  EXPECT_EQ(folders.sessionLogsDirectory(), std::nullopt);
  EXPECT_EQ(folders.subdirectory("Runs"), std::nullopt);
  EXPECT_EQ(folders.clientLogsDirectory("Studio"), std::nullopt);
  EXPECT_EQ(folders.stallReportsDirectory(), std::nullopt);
  EXPECT_TRUE(folders.sessionLogFiles("TavrelMac").empty());
  folders.pruneSessionLogs("TavrelMac");  // must not throw or touch anything
  EXPECT_TRUE(SessionLogFolders::runLogFiles("TavrelMac", dir / "Tavrel" / "SessionLogs" / "Runs").empty());
  EXPECT_FALSE(SessionLogFolders(fs::path()).sessionLogsDirectory());
}

TEST(SessionLogFolders, FileNamesCarryTagLabelAndLocalStamp) {
  ScopedTimeZone zone(kBerlinTime);
  const double opened = utcDate(2026, 3, 1, 8, 30, 5.9);
  EXPECT_EQ(SessionLogFolders::runLogFileName("TavrelMac", opened), "TavrelRun-TavrelMac-2026-03-01T09-30-05.log");
  EXPECT_EQ(SessionLogFolders::runLogFileName("TavrelMac", opened, 2), "TavrelRun-TavrelMac-2026-03-01T09-30-05-2.log");
  EXPECT_EQ(SessionLogFolders::sessionLogFileName("TavrelMac", "Studio", utcDate(2026, 3, 1, 8, 31, 12)),
            "TavrelSession-TavrelMac-Studio-2026-03-01T09-31-12.log");
  EXPECT_EQ(SessionLogFolders::sessionLogFileName("TavrelMac", "Ann's Mac/Pro", opened),
            "TavrelSession-TavrelMac-Ann_s_Mac_Pro-2026-03-01T09-30-05.log");

  struct Case {
    const char* name;
    bool run, session;
  };
  for (auto c : {Case{"TavrelRun-TavrelMac-2026-03-01T09-30-05.log", true, false},
                 Case{"TavrelRun-TavrelMac-2026-03-01T09-30-05-2.log", true, false},
                 Case{"TavrelSession-TavrelMac-Studio-2026-03-01T09-31-12.log", false, true},
                 Case{"TavrelRun-TavrelMacX-2026-03-01T09-30-05.log", false, false},
                 Case{"TavrelRun-Other-2026-03-01T09-30-05.log", false, false},
                 Case{"tavrelrun-TavrelMac-2026-03-01T09-30-05.log", false, false},
                 Case{"TavrelRun-TavrelMac-2026-03-01T09-30-05.LOG", false, false},
                 Case{"TavrelRun-TavrelMac-2026-03-01T09-30-05.log.bak", false, false},
                 Case{"TavrelSession-TavrelMac-x.logs", false, false}}) {
    EXPECT_EQ(SessionLogFolders::isRunLog(c.name, "TavrelMac"), c.run) << c.name;
    EXPECT_EQ(SessionLogFolders::isSessionLog(c.name, "TavrelMac"), c.session) << c.name;
  }
}

TEST(SessionLogFolders, StartDateIsReadFromTheLastNineteenCharacters) {
  ScopedTimeZone zone(kBerlinTime);
  struct Case {
    const char* name;
    std::optional<double> date;
  };
  for (auto c : {Case{"TavrelRun-TavrelMac-2026-03-01T09-30-05.log", utcDate(2026, 3, 1, 8, 30, 5)},
                 Case{"TavrelSession-TavrelMac-Studio-2026-03-01T09-31-12", utcDate(2026, 3, 1, 8, 31, 12)},
                 Case{"TavrelSession-TavrelMac-Studio-2026-07-01T09-31-12.log", utcDate(2026, 7, 1, 7, 31, 12)},
                 Case{"short.log", std::nullopt},
                 Case{"TavrelRun-TavrelMac-latest-version.log", std::nullopt},
                 Case{"TavrelRun-TavrelMac-2026-03-01T09-30-05-2.log", std::nullopt}}) {
    EXPECT_EQ(SessionLogFolders::startDate(c.name), c.date) << c.name;
  }
}

TEST(SessionLogFolders, PruningKeepsTheFiveNewestSessionLogsOfTheTagAlone) {
  TempDir dir;
  const SessionLogFolders folders(dir.path());
  const fs::path root = *folders.sessionLogsDirectory();
  const auto now = fs::file_time_type::clock::now();
  auto logAged = [&](const std::string& name, int hoursOld) {
    write(root / name);
    fs::last_write_time(root / name, now - std::chrono::hours(hoursOld));
  };
  // Names sort the other way round from their ages: the order must come from the times.
  for (int i = 1; i <= 6; ++i) logAged("TavrelSession-TavrelMac-D" + std::to_string(i) + "-2026-03-01T09-00-00.log", i);
  logAged("TavrelSession-Other-D-2026-03-01T09-00-00.log", 100);
  logAged("TavrelSession-TavrelMac-notes.txt", 100);
  logAged("unrelated.log", 100);
  fs::create_directories(root / "Runs");

  EXPECT_EQ(names(folders.sessionLogFiles("TavrelMac")),
            (std::vector<std::string>{"TavrelSession-TavrelMac-D1-2026-03-01T09-00-00.log",
                                      "TavrelSession-TavrelMac-D2-2026-03-01T09-00-00.log",
                                      "TavrelSession-TavrelMac-D3-2026-03-01T09-00-00.log",
                                      "TavrelSession-TavrelMac-D4-2026-03-01T09-00-00.log",
                                      "TavrelSession-TavrelMac-D5-2026-03-01T09-00-00.log",
                                      "TavrelSession-TavrelMac-D6-2026-03-01T09-00-00.log"}));
  folders.pruneSessionLogs("TavrelMac");
  const std::set<std::string> afterFirst = names(root);
  EXPECT_FALSE(afterFirst.contains("TavrelSession-TavrelMac-D6-2026-03-01T09-00-00.log"));
  EXPECT_TRUE(afterFirst.contains("TavrelSession-TavrelMac-D5-2026-03-01T09-00-00.log"));
  for (const char* other : {"TavrelSession-Other-D-2026-03-01T09-00-00.log", "TavrelSession-TavrelMac-notes.txt",
                            "unrelated.log", "Runs"}) {
    EXPECT_TRUE(afterFirst.contains(other)) << other;
  }
  EXPECT_EQ(folders.sessionLogFiles("TavrelMac").size(), 5u);

  folders.pruneSessionLogs("TavrelMac");  // five left: nothing more goes
  EXPECT_EQ(names(root), afterFirst);
}

TEST(SessionLogFolders, RunLogsListAscendingByName) {
  TempDir dir;
  for (const char* name : {"TavrelRun-TavrelMac-2026-03-01T09-30-05.log", "TavrelRun-TavrelMac-2026-02-28T23-00-00.log",
                           "TavrelRun-TavrelMac-2026-03-01T09-30-05-2.log", "TavrelRun-Other-2026-01-01T00-00-00.log",
                           "TavrelRun-TavrelMac-2026-01-01T00-00-00.txt"}) {
    write(dir / name);
  }
  EXPECT_EQ(names(SessionLogFolders::runLogFiles("TavrelMac", dir.path())),
            (std::vector<std::string>{"TavrelRun-TavrelMac-2026-02-28T23-00-00.log",
                                      "TavrelRun-TavrelMac-2026-03-01T09-30-05-2.log",
                                      "TavrelRun-TavrelMac-2026-03-01T09-30-05.log"}));
  EXPECT_TRUE(SessionLogFolders::runLogFiles("TavrelMac", dir / "missing").empty());
}

TEST(SessionLogFolders, EndedCleanlyLooksForTheRunEndedLineInTheLast512Bytes) {
  TempDir dir;
  const std::string ended = "—— run ended 10:14:03 (the app was quitting) · Tavrel entries 5 ——\n";
  struct Case {
    const char* name;
    std::optional<std::string> contents;
    bool clean;
  };
  const Case cases[] = {
      {"ended", "header\nlines\n" + ended, true},
      {"ended long ago", std::string(100, 'a') + ended + std::string(600, 'b'), false},
      {"ended within the window", std::string(5000, 'a') + ended + std::string(400, 'b'), true},
      {"killed", std::string(5000, 'a') + "\n", false},
      {"empty", "", true},
      {"missing", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    if (c.contents) write(path, *c.contents);
    EXPECT_EQ(SessionLogFolders::endedCleanly(path), c.clean) << c.name;
  }
}

}  // namespace
}  // namespace tavrel

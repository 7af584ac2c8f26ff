#include "relauncher/crash_report_finder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/clock.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr double kLaunched = 800000000.0;  // wall seconds since 2001

// A report folder whose files carry the modification times the test gives.
class CrashReportFinderTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text, double modified = kLaunched + 10) {
    return writeInto(dir.path(), name, text, modified);
  }
  static fs::path writeInto(const fs::path& folder, const std::string& name, const std::string& text, double modified) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    const auto unix = std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(static_cast<long long>((modified + kReferenceDateOffset) * 1e9)));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(unix));
    return path;
  }
  CrashReportFinder finder() {
    return CrashReportFinder(dir.path(), "tavrel-host", {},
                             [this](const CrashReportError& error) { unreadable.push_back(error); });
  }

  testing::TempDir dir;
  std::vector<CrashReportError> unreadable;
};

constexpr const char* kReport = "{\"app\":\"tavrel-host\"}\n{\"pid\":4242,\"signal\":11}\n";

TEST_F(CrashReportFinderTest, FindsTheReportOfThatProcessSinceItsLaunch) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    double modified;
    bool found;
  };
  const Case cases[] = {
      {"the report", "tavrel-host-4242-1.crash", kReport, kLaunched + 10, true},
      {"made exactly at launch", "tavrel-host-4242-1.crash", kReport, kLaunched, true},
      {"a second before launch", "tavrel-host-4242-1.crash", kReport, kLaunched - 1, false},
      {"about another process", "tavrel-host-4242-1.crash", "{}\n{\"pid\":4243}", kLaunched + 10, false},
      {"another program", "tavrel-hostess-4242-1.crash", kReport, kLaunched + 10, false},
      {"the name without its dash", "tavrel-host4242.crash", kReport, kLaunched + 10, false},
      {"another extension", "tavrel-host-4242-1.CRASH", kReport, kLaunched + 10, false},
      {"a further extension", "tavrel-host-4242-1.crash.gz", kReport, kLaunched + 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    const fs::path path = writeInto(folder.path(), c.file, c.text, c.modified);
    CrashReportFinder reports(folder.path(), "tavrel-host");
    EXPECT_EQ(reports.find(4242, kLaunched), c.found ? std::optional<std::string>(path.string()) : std::nullopt);
  }
}

TEST_F(CrashReportFinderTest, AMissingFolderHoldsNoReport) {
  CrashReportFinder reports(dir.path() / "none", "tavrel-host");
  EXPECT_EQ(reports.find(4242, kLaunched), std::nullopt);
}

TEST_F(CrashReportFinderTest, TheJournalIsAskedWhenNoMarkerFits) {
  write("tavrel-host-4242-1.crash", "{}\n{\"pid\":1}");
  std::vector<std::pair<int, double>> asked;
  CrashReportFinder reports(dir.path(), "tavrel-host", [&](int pid, double since) -> std::optional<std::string> {
    asked.emplace_back(pid, since);
    return "journal core dump of /usr/bin/tavrel-host pid=4242 signal=11";
  });
  EXPECT_EQ(reports.find(4242, kLaunched), "journal core dump of /usr/bin/tavrel-host pid=4242 signal=11");
  EXPECT_EQ(asked, (std::vector<std::pair<int, double>>{{4242, kLaunched}}));
}

TEST_F(CrashReportFinderTest, AMalformedReportIsNamedOnceWithWhatIsWrong) {
  using Code = CrashReportError::Code;
  struct Case {
    const char* name;
    std::string text;
    Code code;
    const char* said;
  };
  const Case cases[] = {
      {"one line", "{\"pid\":4242}", Code::noBody, "a header line but no report after it"},
      {"not JSON", "header\n{\"pid\":", Code::notJSON, "is not JSON"},
      {"an array", "header\n[4242]", Code::notAnObject, "is not a JSON object"},
      {"no pid", "header\n{\"id\":4242}", Code::noPID, "has no \"pid\""},
      {"pid as text", "header\n{\"pid\":\"4242\"}", Code::pidNotAnInteger, "is not a process identifier"},
      {"pid as a fraction", "header\n{\"pid\":4242.5}", Code::pidNotAnInteger, "is not a process identifier"},
      {"pid beyond 32 bits", "header\n{\"pid\":4294971538}", Code::pidNotAnInteger, "is not a process identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("tavrel-host-bad.crash", c.text);
    const auto read = CrashReportFinder::reportPID(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (CrashReportError{c.code, path.string()}));
    EXPECT_EQ(read.error().description().rfind("crash report " + path.string() + ": ", 0), 0u);
    EXPECT_NE(read.error().description().find(c.said), std::string::npos) << read.error().description();
  }
  // The finder passes the last of them over and says so once, however often it looks.
  auto reports = finder();
  EXPECT_EQ(reports.find(4242, kLaunched), std::nullopt);
  EXPECT_EQ(reports.find(4242, kLaunched), std::nullopt);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable.front().code, Code::pidNotAnInteger);
}

TEST_F(CrashReportFinderTest, AnUnreadableFileIsAnError) {
  const auto read = CrashReportFinder::reportPID(dir.path() / "tavrel-host-gone.crash");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, CrashReportError::Code::unreadable);
}

TEST_F(CrashReportFinderTest, TheFirstMatchingReportIsTaken) {
  write("tavrel-host-4242-1.crash", kReport);
  write("tavrel-host-4242-2.crash", kReport);
  write("tavrel-host-bad.crash", "{}\n[]");
  auto reports = finder();
  const auto found = reports.find(4242, kLaunched);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ends_with("-1.crash") || found->ends_with("-2.crash"));
}

}  // namespace
}  // namespace tavrel

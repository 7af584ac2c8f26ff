#include "platform/urlopen/linux/spawned_url_opener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/urlopen/sim/sim_url_opener.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A stand-in for the desktop's opener that writes its argument count and arguments, one a
// line, to a file beside it.
class RecordingOpener {
 public:
  RecordingOpener() {
    script_ = dir_.path() / "opener";
    record_ = dir_.path() / "args";
    std::ofstream out(script_);
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record_.string() << "'\n";
    out.close();
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  SpawnedUrlOpener opener() const { return SpawnedUrlOpener({.program = script_.string(), .waitForExit = true}); }
  std::string recorded() const {
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool ran() const { return std::filesystem::exists(record_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path script_;
  std::filesystem::path record_;
};

TEST(SpawnedUrlOpener, PassesTheURLAsOneArgumentWithoutAShell) {
  RecordingOpener recording;
  const std::string url = "https://example.org/a;b$(touch${IFS}pwned)&c='d'|e>f`id`";
  const auto result = recording.opener().open(url);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(recording.recorded(), "1\n" + url + "\n");
}

TEST(SpawnedUrlOpener, RefusesMalformedAddressesBeforeStartingAnything) {
  for (const std::string url : {"", "no-scheme", "-oProxyCommand=x:y", "1http:x", "https:", "https://a b",
                                "https://a\nb", "mailto:\x7f"}) {
    SCOPED_TRACE(url);
    RecordingOpener recording;
    const auto result = recording.opener().open(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UrlOpenError::malformed);
    EXPECT_FALSE(recording.ran());
  }
}

TEST(SpawnedUrlOpener, AMissingOpenerIsReportedAsUnavailable) {
  testing::TempDir dir;
  SpawnedUrlOpener opener({.program = (dir.path() / "absent").string(), .waitForExit = true});
  const auto result = opener.open("https://example.org/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UrlOpenError::unavailable);
}

TEST(SimUrlOpener, RecordsWhatTheRealOneWouldOpen) {
  SimUrlOpener sim;
  EXPECT_TRUE(sim.open("x-settings:notifications").has_value());
  EXPECT_EQ(sim.open("not a url").error(), UrlOpenError::malformed);
  sim.setAvailable(false);
  EXPECT_EQ(sim.open("https://example.org/").error(), UrlOpenError::unavailable);
  EXPECT_EQ(sim.opened(), std::vector<std::string>{"x-settings:notifications"});
}

}  // namespace
}  // namespace tavrel

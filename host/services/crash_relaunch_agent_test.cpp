#include "host/services/crash_relaunch_agent.h"

#include <gtest/gtest.h>

#include "platform/storage/atomic_file.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// The agent over real files in a private home, with systemctl and the helper's start recorded.
class CrashRelaunchAgentTest : public ::testing::Test {
 protected:
  CrashRelaunchAgent agent() {
    return CrashRelaunchAgent(
        {.defaults = &defaults,
         .hostProgram = "/opt/my apps/tavrel-host",
         .helperProgram = helper,
         .unitFile = home.path() / "config" / "systemd" / "user" / "quolm.TavrelMac.relaunch.service",
         .autostartFile = home.path() / "config" / "autostart" / "quolm.TavrelMac.relaunch.desktop",
         .userManagerRuns = [this] { return managerRuns; },
         .run =
             [this](const std::vector<std::string>& command) {
               commands.push_back(command);
               return ProgramRun{ProgramRun::Outcome::exited, failingStatus};
             },
         .startHelper =
             [this](const std::vector<std::string>& command) {
               started.push_back(command);
               return true;
             },
         .stopHelpers = [this] { ++stops; },
         .log = [this](const std::string& line) { lines.push_back(line); }});
  }
  std::filesystem::path unit() const {
    return home.path() / "config" / "systemd" / "user" / "quolm.TavrelMac.relaunch.service";
  }
  std::filesystem::path entry() const {
    return home.path() / "config" / "autostart" / "quolm.TavrelMac.relaunch.desktop";
  }
  static std::string read(const std::filesystem::path& file) {
    const auto bytes = AtomicFile::read(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  }

  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  std::optional<std::filesystem::path> helper = std::filesystem::path("/opt/my apps/tavrel-relauncher");
  bool managerRuns = true;
  int failingStatus = 0;
  Commands commands;
  Commands started;
  int stops = 0;
  std::vector<std::string> lines;
};

TEST_F(CrashRelaunchAgentTest, BecomesAUserServiceWhereSystemdRunsForTheUser) {
  // An autostart entry of an earlier login without systemd goes.
  std::filesystem::create_directories(entry().parent_path());
  ASSERT_TRUE(AtomicFile::write(entry(), asBytes(CrashRelaunchAgent::autostartText("/old/tavrel-relauncher"))));
  agent().apply();

  EXPECT_EQ(commands, (Commands{{"systemctl", "--user", "daemon-reload"},
                                {"systemctl", "--user", "enable", "--now", "quolm.TavrelMac.relaunch.service"}}));
  const std::string text = read(unit());
  EXPECT_NE(text.find("ExecStart=\"/opt/my apps/tavrel-relauncher\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("KillMode=process\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(defaults.stringValue(CrashRelaunchAgent::kBundlePathKey), "/opt/my apps/tavrel-host");
  EXPECT_EQ(lines, std::vector<std::string>{"TavrelMac:crash relaunch agent registered as a systemd user service"});
}

TEST_F(CrashRelaunchAgentTest, BecomesAnAutostartEntryStartedAtOnceWithoutAUserManager) {
  managerRuns = false;
  agent().apply();
  EXPECT_TRUE(commands.empty());
  const std::string text = read(entry());
  EXPECT_NE(text.find("Exec=\"/opt/my apps/tavrel-relauncher\"\n"), std::string::npos) << text;
  EXPECT_EQ(started, (Commands{{"/opt/my apps/tavrel-relauncher"}}));
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_EQ(lines, std::vector<std::string>{"TavrelMac:crash relaunch agent registered as an autostart entry"});
}

TEST_F(CrashRelaunchAgentTest, SaysWhyItCouldNotRegister) {
  struct Case {
    const char* name;
    bool installed;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"helper not installed", false, 0,
       "TavrelMac:crash relaunch agent not registered \u2014 tavrel-relauncher is not installed beside /opt/my "
       "apps/tavrel-host"},
      {"systemctl refuses", true, 1,
       "TavrelMac:crash relaunch agent not registered \u2014 systemctl --user daemon-reload failed with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    helper = c.installed ? std::optional<std::filesystem::path>("/opt/my apps/tavrel-relauncher") : std::nullopt;
    failingStatus = c.status;
    agent().apply();
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_TRUE(started.empty());
  }
  // The program's path is kept either way.
  EXPECT_EQ(defaults.stringValue(CrashRelaunchAgent::kBundlePathKey), "/opt/my apps/tavrel-host");
}

TEST_F(CrashRelaunchAgentTest, TurningItOffRemovesEachRegistrationAndStopsTheHelper) {
  agent().apply();
  managerRuns = false;
  agent().apply();
  ASSERT_TRUE(std::filesystem::exists(unit()));
  ASSERT_TRUE(std::filesystem::exists(entry()));
  commands.clear();
  lines.clear();
  managerRuns = true;
  ASSERT_TRUE(defaults.setBool(CrashRelaunchAgent::kEnabledKey, false));
  agent().apply();

  EXPECT_EQ(commands, (Commands{{"systemctl", "--user", "disable", "--now", "quolm.TavrelMac.relaunch.service"},
                                {"systemctl", "--user", "daemon-reload"}}));
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"TavrelMac:crash relaunch agent off"});
}

TEST_F(CrashRelaunchAgentTest, TurningItOffLeavesEntriesAPersonWrote) {
  std::filesystem::create_directories(entry().parent_path());
  ASSERT_TRUE(AtomicFile::write(entry(), asBytes(std::string("[Desktop Entry]\nExec=tavrel-relauncher\n"))));
  ASSERT_TRUE(defaults.setBool(CrashRelaunchAgent::kEnabledKey, false));
  agent().apply();
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace tavrel

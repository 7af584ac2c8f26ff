#include "platform/urlopen/linux/spawned_settings_opener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(SpawnedSettingsOpener, StartsTheFirstSettingsProgramThatIsInstalledWithItsFixedArguments) {
  testing::TempDir dir;
  const auto script = dir / "settings";
  const auto record = dir / "args";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  SpawnedSettingsOpener opener({.notifications = {{(dir / "absent").string(), "notifications"},
                                                  {script.string(), "notifications", "$(id); x"}},
                                .waitForExit = true});
  ASSERT_TRUE(opener.open(SettingsPane::notifications).has_value());
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "2\nnotifications\n$(id); x\n");

  SpawnedSettingsOpener none({.notifications = {{(dir / "absent").string()}}, .waitForExit = true});
  const auto refused = none.open(SettingsPane::notifications);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), UrlOpenError::unavailable);
}

}  // namespace
}  // namespace tavrel

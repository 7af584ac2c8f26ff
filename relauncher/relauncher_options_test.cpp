#include "relauncher/relauncher_options.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(RelauncherOptions, TakesEachOptionAndKeepsTheDefaultsOtherwise) {
  const auto none = RelauncherOptions::parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, RelauncherOptions{});
  EXPECT_EQ(none->settings.hostName, "tavrel-host");

  const auto all = RelauncherOptions::parse(
      {"--host-name", "tavrel-crasher", "--reports", "/tmp/r", "--report-wait", "2.5", "--discovery-interval", "0.25"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->settings.hostName, "tavrel-crasher");
  EXPECT_EQ(all->reports, std::filesystem::path("/tmp/r"));
  EXPECT_EQ(all->settings.reportWait, 2.5);
  EXPECT_EQ(all->settings.discoveryInterval, 0.25);
  EXPECT_EQ(all->settings.maxReopens, 3);
  EXPECT_EQ(all->settings.reopenWindow, 600.0);
}

TEST(RelauncherOptions, RefusesBadInputByName) {
  struct Case {
    std::vector<std::string> arguments;
    RelauncherOptionError error;
  };
  const Case cases[] = {
      {{"--watch"}, {"--watch", "unknown option"}},
      {{"--report-wait"}, {"--report-wait", "needs a value"}},
      {{"--report-wait", "soon"}, {"--report-wait", "\"soon\" is not a positive number of seconds"}},
      {{"--report-wait", "0"}, {"--report-wait", "\"0\" is not a positive number of seconds"}},
      {{"--discovery-interval", "5s"}, {"--discovery-interval", "\"5s\" is not a positive number of seconds"}},
      {{"--discovery-interval", "nan"}, {"--discovery-interval", "\"nan\" is not a positive number of seconds"}},
      {{"--host-name", "bin/tavrel-host"}, {"--host-name", "\"bin/tavrel-host\" is not a program file name"}},
      {{"--reports", ""}, {"--reports", "needs a folder"}},
  };
  for (const auto& c : cases) {
    const auto parsed = RelauncherOptions::parse(c.arguments);
    ASSERT_FALSE(parsed) << c.arguments.front();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrel

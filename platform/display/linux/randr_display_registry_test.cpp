#include "platform/display/linux/randr_display_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "base/manual_scheduler.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::XvfbServer;

struct ListedMonitor {
  std::string name;
  DisplayRect frame;
  double heightMm = 0;
  bool primary = false;
  bool operator==(const ListedMonitor&) const = default;
};

// "Monitors: 2\n 0: +*screen 1280/339x800/212+0+0  screen\n 1: left 640/100x800/200+0+0 \n"
std::vector<ListedMonitor> listMonitors(const XvfbServer& server) {
  const auto result = server.run({"xrandr", "--listmonitors"});
  EXPECT_EQ(result.exitCode, 0) << result.summary();
  std::vector<ListedMonitor> out;
  std::istringstream lines(result.output);
  std::string text;
  while (std::getline(lines, text)) {
    const auto colon = text.find(": ");
    if (colon == std::string::npos || text.starts_with("Monitors")) continue;
    std::istringstream fields(text.substr(colon + 2));
    std::string name;
    std::string geometry;
    fields >> name >> geometry;
    ListedMonitor m;
    m.primary = name.find('*') != std::string::npos;
    name.erase(0, name.find_first_not_of("+*"));
    m.name = name;
    int width = 0;
    int height = 0;
    double widthMm = 0;
    double x = 0;
    double y = 0;
    if (std::sscanf(geometry.c_str(), "%d/%lfx%d/%lf%lf%lf", &width, &widthMm, &height, &m.heightMm, &x, &y) != 6) {
      ADD_FAILURE() << "unreadable monitor line: " << text;
      continue;
    }
    m.frame = {x, y, static_cast<double>(width), static_cast<double>(height)};
    out.push_back(m);
  }
  return out;
}

// The registry's view in the same shape, in the order xrandr lists monitors (by name).
std::vector<ListedMonitor> registryMonitors(const DisplayRegistry& registry) {
  std::vector<ListedMonitor> out;
  for (const auto& d : registry.displays()) out.push_back({d.name, d.frame, d.physicalHeightMm, false});
  return out;
}

bool sameMonitors(std::vector<ListedMonitor> listed, std::vector<ListedMonitor> seen) {
  auto byName = [](const ListedMonitor& a, const ListedMonitor& b) { return a.name < b.name; };
  for (auto& m : listed) m.primary = false;
  std::sort(listed.begin(), listed.end(), byName);
  std::sort(seen.begin(), seen.end(), byName);
  return listed == seen;
}

class RandrDisplayRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    registry_ = RandrDisplayRegistry::open(server_->displayName().c_str());
    ASSERT_TRUE(registry_);
    subscription_ = registry_->onChange(main_, [this] { ++notices_; });
  }

  void xrandr(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    const auto result = server_->run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.summary();
  }

  // Waits for the notice that proves the registry saw the change.
  void awaitNotice() {
    const int before = notices_;
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return notices_ > before; }));
  }

  ManualScheduler main_;
  std::optional<XvfbServer> server_;
  std::unique_ptr<RandrDisplayRegistry> registry_;
  DisplayChangeSubscription subscription_;
  int notices_ = 0;
};

TEST_F(RandrDisplayRegistryTest, FollowsMonitorsAddedAndRemovedWithXrandr) {
  EXPECT_TRUE(sameMonitors(listMonitors(*server_), registryMonitors(*registry_)));
  const auto screenID = registry_->mainDisplayID();
  ASSERT_NE(screenID, kNoDisplay);
  EXPECT_EQ(registry_->currentModePixelSize(screenID), (std::optional<DisplayPixelSize>({1280, 800})));

  xrandr({"--setmonitor", "left", "640/100x800/200+0+0", "none"});
  awaitNotice();
  xrandr({"--setmonitor", "right", "640/100x800/200+640+0", "none"});
  awaitNotice();
  ASSERT_EQ(registry_->displays().size(), 3u);
  EXPECT_TRUE(sameMonitors(listMonitors(*server_), registryMonitors(*registry_)));
  // Nothing is primary under Xvfb: the main display is one at the origin.
  EXPECT_EQ(registry_->bounds(registry_->mainDisplayID())->x, 0);
  EXPECT_EQ(registry_->bounds(registry_->mainDisplayID())->y, 0);
  EXPECT_TRUE(registry_->isOnline(screenID)) << "identifiers outlive other changes";
  const auto all = registry_->displays();
  const auto right = *std::find_if(all.begin(), all.end(), [](const DisplayRecord& d) { return d.name == "right"; });
  EXPECT_EQ(right.physicalHeightMm, 200);
  EXPECT_EQ(right.frame, (DisplayRect{640, 0, 640, 800}));

  xrandr({"--delmonitor", "left"});
  awaitNotice();
  EXPECT_TRUE(sameMonitors(listMonitors(*server_), registryMonitors(*registry_)));
  EXPECT_TRUE(registry_->isOnline(right.id));
  EXPECT_TRUE(registry_->isOnline(screenID));
  EXPECT_EQ(registry_->screens().size(), 2u);
}

TEST_F(RandrDisplayRegistryTest, AMonitorOverTheSameRectangleMirrorsTheEarlierOne) {
  xrandr({"--setmonitor", "copy", "1280/339x800/212+0+0", "none"});
  awaitNotice();
  const auto displays = registry_->displays();
  ASSERT_EQ(displays.size(), 2u);
  const auto copy = displays[0].name == "copy" ? displays[0] : displays[1];
  const auto original = displays[0].name == "copy" ? displays[1] : displays[0];
  EXPECT_TRUE(registry_->mirrorsDisplay(copy.id) == original.id || registry_->mirrorsDisplay(original.id) == copy.id);
  EXPECT_EQ(registry_->screens().size(), 1u);
}

TEST(RandrDisplayRegistryOpenTest, AnUnreachableServerGivesNoRegistry) {
  EXPECT_EQ(RandrDisplayRegistry::open(":65000"), nullptr);
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include <memory>

#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {
namespace {

DisplayRecord screen(DisplayID id, double x, double width, double height, bool main = false) {
  auto record = SimDisplayRegistry::makeRecord(id, "Display " + std::to_string(id), {x, 0, width, height}, 2);
  record.isMain = main;
  return record;
}

class ClientTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discovered in an order that is not the numeric one.
    bench.displays.setDisplays({screen(7, 0, 1440, 900, true), screen(3, 1440, 1920, 1080)});
    bench.make();
  }
  HostSessionService& service() { return *bench.service; }

  // An authorised client that views: its route is up and it is active.
  HostClientID viewer() {
    const HostClientID id = bench.addLANClient();
    bench.authorize(id);
    bench.onMain([&] {
      auto pipeline = bench.neighbours.pipelines.at(id);
      pipeline->viewerActive = true;
      pipeline->hasVideoRoute = true;
    });
    return id;
  }
  void putOnDisplay(HostClientID id, std::uint32_t display) {
    bench.onMain([&] {
      auto side = std::make_shared<HostCapturePort>();
      side->fixedDisplayID = display;
      bench.neighbours.capture->onOwnDisplay[id] = side;
    });
  }
  std::vector<std::uint32_t> crossable() {
    std::vector<std::uint32_t> ids;
    for (const auto& info : service().crossableDisplays()) ids.push_back(info.displayID);
    return ids;
  }
  void refresh() {
    bench.onMain([&] { service().refreshCrossableDisplays(); });
  }

  SessionBench bench;
};

TEST_F(ClientTablesTest, CrossableDisplaysFollowTheViewedDisplaysInNumericOrder) {
  LogCapture log;
  bench.onMain([&] { service().captureManagement().setPinnedCaptureDisplayID(7u); });
  const HostClientID first = viewer();
  refresh();
  EXPECT_TRUE(crossable().empty());
  EXPECT_EQ(log.count("cursor crosses between"), 0u) << "empty to empty is no change";

  const HostClientID second = viewer();
  putOnDisplay(second, 3);
  refresh();
  EXPECT_EQ(crossable(), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(log.count("TavrelMac:cursor crosses between displays 3, 7"), 1u);
  const auto infos = service().crossableDisplays();
  EXPECT_EQ(infos[0].boundsWidth, 1920);
  EXPECT_EQ(infos[0].boundsX, 0) << "bounds are the screen's size, not its place";
  EXPECT_EQ(infos[1].backingScaleFactor, 2);

  refresh();
  EXPECT_EQ(log.count("cursor crosses between"), 1u) << "the same displays again log nothing";

  // The second viewer goes to the background: one display is shown.
  bench.onMain([&] { bench.neighbours.pipelines.at(second)->viewerActive = false; });
  refresh();
  EXPECT_TRUE(crossable().empty());
  EXPECT_EQ(log.count("TavrelMac:cursor crosses between nothing — 1 display(s) shown"), 1u);
  (void)first;
}

TEST_F(ClientTablesTest, ViewedDisplaysCountOnlyAuthorisedRoutedViewers) {
  const HostClientID watcher = viewer();
  const HostClientID stranger = bench.addLANClient();
  putOnDisplay(stranger, 3);
  bench.onMain([&] {
    auto pipeline = bench.neighbours.pipelines.at(stranger);
    pipeline->viewerActive = true;
    pipeline->hasVideoRoute = true;
  });
  std::set<std::uint32_t> viewed;
  bench.onMain([&] { viewed = service().viewedDisplayIDs(); });
  // No display is pinned: the shared capture shows the main display.
  EXPECT_EQ(viewed, (std::set<std::uint32_t>{7}));
  (void)watcher;
}

TEST_F(ClientTablesTest, DisplayInfoForADisplayComesFromItsScreen) {
  bench.onMain([&] { service().customHostDisplayName.set(std::string("Studio")); });
  std::optional<DisplayInfo> known;
  std::optional<DisplayInfo> unknown;
  bench.onMain([&] {
    known = service().displayInfoForDisplay(3);
    unknown = service().displayInfoForDisplay(99);
  });
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->displayID, 3u);
  EXPECT_EQ(known->boundsWidth, 1920);
  EXPECT_EQ(known->boundsHeight, 1080);
  EXPECT_EQ(known->hostDisplayName, "Studio");
  EXPECT_FALSE(unknown.has_value());
}

TEST_F(ClientTablesTest, TextFocusIsWatchedWhileSomeClientIsAuthorised) {
  auto& journal = *bench.neighbours.journal;
  const HostClientID id = bench.addLANClient();
  bench.onMain([&] { service().updateTextFocusWatching(); });
  EXPECT_EQ(journal.count("textFocus.start"), 0u) << "an unauthorised client is not enough";
  bench.authorize(id);
  bench.onMain([&] {
    service().updateTextFocusWatching();
    service().updateTextFocusWatching();
  });
  EXPECT_EQ(journal.count("textFocus.start"), 1u);
  const auto stopsBefore = journal.count("textFocus.stop");
  bench.onMain([&] {
    service().setPeerAuthorized(id, false);
    service().updateTextFocusWatching();
    service().updateTextFocusWatching();
  });
  EXPECT_EQ(journal.count("textFocus.stop"), stopsBefore + 1);
  EXPECT_FALSE(service().isTextFocusWatching);
}

}  // namespace
}  // namespace tavrel::testing

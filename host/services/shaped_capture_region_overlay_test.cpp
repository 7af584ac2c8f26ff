// The capture outlines on simulated displays and windows: which windows show, what they draw
// (never inside a captured region), and what they log.
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "host/services/shaped_capture_region_overlay.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/overlay/sim/sim_overlay_windows.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using PeepOverlay = CaptureRegionOverlayService::PeepOverlay;
using Entries = std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>>;

DisplayInfo info(std::uint32_t id) {
  DisplayInfo display;
  display.displayID = id;
  return display;
}

PeepOverlay peep(double x, double y, double width, double height, std::string label) {
  return {{x, y}, {width, height}, {10, 20}, {width / 2, height / 2}, {width * 3, height * 3}, std::move(label)};
}

bool overlaps(const OverlayRect& a, const OverlayRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class ShapedCaptureRegionOverlayTest : public ::testing::Test {
 protected:
  // Runs `body` as a task of the main actor, then everything it posted for now.
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }
  ManualScheduler scheduler;
  std::shared_ptr<SimDisplayRegistry> displays = std::make_shared<SimDisplayRegistry>(std::vector<DisplayRecord>{
      SimDisplayRegistry::makeRecord(1, "Left", {0, 0, 1280, 800}),
      SimDisplayRegistry::makeRecord(2, "Right", {1280, 0, 1024, 768})});
  std::shared_ptr<SimOverlayWindows> windows = std::make_shared<SimOverlayWindows>();
  ShapedCaptureRegionOverlay overlay{scheduler, displays, windows};
  testing::LogCapture log;
};

TEST_F(ShapedCaptureRegionOverlayTest, TwoClientsOnOneDisplayAreFramedOutsideBothRegions) {
  onMain([&] { overlay.show({{info(1), {peep(100, 100, 390, 300, "a1b2c3d4"), peep(600, 200, 400, 400, "")}}}); });
  ASSERT_EQ(windows->windows().size(), 1u);
  const auto& window = *windows->windows()[0];
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.frame, (OverlayRect{0, 0, 1280, 800}));
  const auto& picture = window.picture;
  const std::vector<OverlayRect> regions{{100, 100, 390, 300}, {600, 200, 400, 400}};
  EXPECT_EQ(picture.holes, regions);
  ASSERT_EQ(picture.tints.size(), 1u);
  EXPECT_EQ(picture.tints[0].rect, (OverlayRect{0, 0, 1280, 800}));
  for (const auto& fill : picture.fills) {
    for (const auto& region : regions) EXPECT_FALSE(overlaps(fill.rect, region));
  }
  for (const auto& label : picture.labels) {
    const auto size = windows->labelSize(label.text);
    for (const auto& region : regions) EXPECT_FALSE(overlaps({label.x, label.y, size.width, size.height}, region));
  }
  std::vector<std::string> texts;
  for (const auto& label : picture.labels) texts.push_back(label.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a1b2c3d4  390\u00d7300 pt  \u00b7  1170\u00d7900 px", "VISIBLE  195\u00d7150 pt",
                                             "PEEP-HOLE  400\u00d7400 pt  \u00b7  1200\u00d71200 px",
                                             "VISIBLE  200\u00d7200 pt"}));
  EXPECT_EQ(log.lines("TavrelMac overlay: "),
            std::vector<std::string>{"TavrelMac overlay: peeps=2 :1200.0x1200.0,a1b2c3d4:1170.0x900.0 display=1"});
}

TEST_F(ShapedCaptureRegionOverlayTest, UnchangedPeepsCostNothingAndHidingForgetsThem) {
  const Entries entries{{info(1), {peep(100, 100, 390, 300, "a1b2c3d4")}}};
  onMain([&] { overlay.show(entries); });
  onMain([&] { overlay.show(entries); });
  const auto& window = *windows->windows()[0];
  EXPECT_EQ(window.draws, 1);
  EXPECT_EQ(window.shows, 1);
  EXPECT_EQ(log.count("TavrelMac overlay: peeps="), 1u);
  onMain([&] { overlay.hideAll(); });
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(window.picture, OverlayPicture{});
  onMain([&] { overlay.show(entries); });
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(log.count("TavrelMac overlay: peeps="), 2u);
}

TEST_F(ShapedCaptureRegionOverlayTest, EachDisplayHasItsWindowAndAnEntryWithoutPeepsHidesIt) {
  onMain([&] { overlay.show({{info(1), {peep(0, 0, 200, 200, "aaaaaaaa")}}, {info(2), {peep(10, 10, 100, 100, "bbbbbbbb")}}}); });
  ASSERT_EQ(windows->windows().size(), 2u);
  EXPECT_EQ(windows->windows()[1]->frame, (OverlayRect{1280, 0, 1024, 768}));
  onMain([&] { overlay.show({{info(1), {}}, {info(2), {peep(10, 10, 100, 100, "bbbbbbbb")}}}); });
  EXPECT_FALSE(windows->windows()[0]->visible);
  EXPECT_TRUE(windows->windows()[1]->visible);
}

TEST_F(ShapedCaptureRegionOverlayTest, ADisplayWithoutScreenStandsInAloneAndIsSkippedInCompany) {
  onMain([&] { overlay.show({{info(9), {peep(0, 0, 200, 200, "")}}}); });
  ASSERT_EQ(windows->windows().size(), 1u);
  EXPECT_EQ(windows->windows()[0]->frame, (OverlayRect{0, 0, 1280, 800}));
  onMain([&] { overlay.show({{info(9), {peep(0, 0, 200, 200, "")}}, {info(2), {peep(0, 0, 50, 50, "")}}}); });
  EXPECT_FALSE(windows->windows()[0]->visible);
  EXPECT_EQ(log.count("TavrelMac overlay: no screen for display 9"), 1u);
}

TEST_F(ShapedCaptureRegionOverlayTest, ThinRegionsAndAWholeDisplayDrawNothing) {
  // A region a point wide draws nothing but counts in the log; a client watching the whole
  // display leaves no place to draw that its picture would not show.
  onMain([&] { overlay.show({{info(1), {peep(10, 10, 1, 300, "thin")}}}); });
  EXPECT_EQ(windows->windows()[0]->picture, OverlayPicture{});
  EXPECT_EQ(log.count("peeps=1 thin:3.0x900.0 display=1"), 1u);
  onMain([&] { overlay.show({{info(1), {peep(0, 0, 1280, 800, "whole")}}}); });
  const auto& picture = windows->windows()[0]->picture;
  for (const auto& fill : picture.fills) EXPECT_FALSE(overlaps(fill.rect, {0, 0, 1280, 800}));
}

TEST_F(ShapedCaptureRegionOverlayTest, ARegionAsTallAsTheDisplayIsLabelledBesideIt) {
  // A phone-shaped peep from the top edge to the bottom edge: no room above or below.
  onMain([&] { overlay.show({{info(1), {peep(466, 0, 348, 800, "819d615e")}}}); });
  const auto& picture = windows->windows()[0]->picture;
  ASSERT_EQ(picture.labels.size(), 2u);
  const OverlayRect region{466, 0, 348, 800};
  std::vector<OverlayRect> plates;
  for (const auto& label : picture.labels) {
    const auto size = windows->labelSize(label.text);
    const OverlayRect plate{label.x, label.y, size.width, size.height};
    EXPECT_GE(plate.x, 0);
    EXPECT_GE(plate.y, 0);
    EXPECT_LE(plate.x + plate.width, 1280);
    EXPECT_LE(plate.y + plate.height, 800);
    EXPECT_FALSE(overlaps(plate, region)) << label.text;
    plates.push_back(plate);
  }
  EXPECT_FALSE(overlaps(plates[0], plates[1]));
}

}  // namespace
}  // namespace tavrel

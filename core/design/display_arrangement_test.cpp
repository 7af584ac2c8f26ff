#include "core/design/display_arrangement.h"

#include <gtest/gtest.h>

#include <string>

#include "core/design/display_arrangement_canvas_layout.h"

namespace tavrel {
namespace {

MacDisplayEntry arrangedDisplay(std::uint32_t id, double x, double y, double w, double h, std::uint8_t kind = 1,
                                std::uint8_t flags = 0, std::uint16_t number = 0) {
  MacDisplayEntry d;
  d.displayID = id;
  d.name = "Display " + std::to_string(id);
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.kindRaw = kind;
  d.flags = flags;
  d.number = number;
  return d;
}

std::vector<std::uint32_t> arrangedIDs(const std::vector<MacDisplayEntry>& displays) {
  std::vector<std::uint32_t> out;
  for (const auto& d : displays) out.push_back(d.displayID);
  return out;
}

Rect arrangedRect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

TEST(DisplayArrangementModel, RectsTakeStoredOriginsAndLaterEntriesWin) {
  DisplayArrangement arrangement;
  arrangement.origins[2] = {1920, 40};
  const auto rects = arrangement.rects({arrangedDisplay(1, 0, 0, 1920, 1080, 0), arrangedDisplay(2, -800, 0, 800, 600),
                                        arrangedDisplay(3, 5, 5, 10, 10), arrangedDisplay(3, 7, 7, 20, 20)});
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects.at(1), arrangedRect(0, 0, 1920, 1080));
  EXPECT_EQ(rects.at(2), arrangedRect(1920, 40, 800, 600));
  EXPECT_EQ(rects.at(3), arrangedRect(7, 7, 20, 20));
}

TEST(DisplayArrangementModel, MainIDPrefersAChosenDisplayThenTheFlaggedThenTheFirst) {
  const auto own = arrangedDisplay(1, 0, 0, 100, 100, 0);
  const auto flagged = arrangedDisplay(2, 100, 0, 100, 100, 1, MacDisplayEntry::mainFlag);
  const auto added = arrangedDisplay(3, 200, 0, 100, 100);
  struct Case {
    std::string name;
    std::vector<MacDisplayEntry> displays;
    std::optional<std::uint32_t> chosen;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt, 0},
      {"empty with a choice", {}, 7, 0},
      {"flagged", {own, flagged, added}, std::nullopt, 2},
      {"chosen", {own, flagged, added}, 3, 3},
      {"chosen names no display", {own, flagged, added}, 9, 2},
      {"nothing flagged", {own, added}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    DisplayArrangement arrangement;
    arrangement.chosenMainID = c.chosen;
    EXPECT_EQ(arrangement.mainID(c.displays), c.expected) << c.name;
  }
}

TEST(DisplayArrangementModel, ChangedPlacementsListOnlyMovedAddedDisplaysInListOrder) {
  const std::vector<MacDisplayEntry> displays = {arrangedDisplay(1, 0, 0, 1920, 1080, 0),
                                                 arrangedDisplay(5, 1920, 0, 800, 600, 2),
                                                 arrangedDisplay(4, -800, 0, 800, 600, 1),
                                                 arrangedDisplay(6, 0, 1080, 800, 600, 1)};
  DisplayArrangement arrangement;
  EXPECT_TRUE(arrangement.changedPlacements(displays).empty());
  arrangement.origins[1] = {50, 50};      // the computer's own: never moved
  arrangement.origins[6] = {0, 1080};     // where it already is
  arrangement.origins[4] = {-800, 480};   // moved in y only
  arrangement.origins[5] = {1920.5, 0};   // moved in x only, by half a point
  const std::vector<DisplayPlacement> expected = {{5, 1920.5, 0}, {4, -800, 480}};
  EXPECT_EQ(arrangement.changedPlacements(displays), expected);
}

TEST(DisplayArrangementModel, ReadingOrderReadsRowsThenColumns) {
  struct Case {
    std::string name;
    std::vector<MacDisplayEntry> displays;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {arrangedDisplay(9, 50, 50, 10, 10)}, {9}},
      {"side by side", {arrangedDisplay(2, 1920, 0, 1920, 1080), arrangedDisplay(1, 0, 0, 1920, 1080)}, {1, 2}},
      {"top on the other's bottom starts a row",
       {arrangedDisplay(1, 0, 1080, 800, 600), arrangedDisplay(2, 2000, 0, 1920, 1080)}, {2, 1}},
      {"0.4 above the bottom still starts a row",
       {arrangedDisplay(1, 0, 1079.6, 800, 600), arrangedDisplay(2, 2000, 0, 1920, 1080)}, {2, 1}},
      {"0.6 above the bottom joins the row",
       {arrangedDisplay(1, 0, 1079.4, 800, 600), arrangedDisplay(2, 2000, 0, 1920, 1080)}, {1, 2}},
      {"a column inside a row reads top to bottom",
       {arrangedDisplay(3, 1920, 540, 800, 540), arrangedDisplay(1, 0, 0, 1920, 1080),
        arrangedDisplay(2, 1920, 0, 800, 540)},
       {1, 2, 3}},
      {"overlap in both directions sorts by y, x, number, id",
       {arrangedDisplay(4, 10, 10, 100, 100, 1, 0, 2), arrangedDisplay(3, 10, 10, 100, 100, 1, 0, 1),
        arrangedDisplay(2, 5, 10, 100, 100), arrangedDisplay(1, 50, 5, 100, 100),
        arrangedDisplay(0xFFFFFFF0, 10, 10, 100, 100, 1, 0, 1)},
       {1, 2, 3, 0xFFFFFFF0, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arrangedIDs(DisplayArrangement::readingOrder(c.displays)), c.expected) << c.name;
  }
}

TEST(DisplayArrangementModel, SnappedSettlesFlushAgainstTheNearestFreeEdge) {
  const Rect home = arrangedRect(0, 0, 1920, 1080);
  struct Case {
    std::string name;
    Rect dropped;
    std::vector<Rect> others;
    Rect expected;
  };
  const Case cases[] = {
      {"no others: unchanged", arrangedRect(10.3, 20.7, 100, 100), {}, arrangedRect(10.3, 20.7, 100, 100)},
      {"right-hand candidate, y rounded", arrangedRect(1900.4, 300.6, 1920, 1080), {home},
       arrangedRect(1920, 301, 1920, 1080)},
      {"left", arrangedRect(-700, 100, 800, 600), {home}, arrangedRect(-800, 100, 800, 600)},
      {"above", arrangedRect(500, -550, 800, 600), {home}, arrangedRect(500, -600, 800, 600)},
      {"below, halves round away from zero", arrangedRect(500.5, 1000, 800, 600), {home},
       arrangedRect(501, 1080, 800, 600)},
      {"far away still jumps to an edge", arrangedRect(9000, 200, 800, 600), {home}, arrangedRect(1920, 200, 800, 600)},
      {"clamped to share an edge, never a corner", arrangedRect(2100, 1500, 800, 600), {home},
       arrangedRect(1919, 1080, 800, 600)},
      {"touching a third display along an edge is fine", arrangedRect(1950, 0, 800, 600),
       {home, arrangedRect(2720, 0, 800, 600)}, arrangedRect(1920, 0, 800, 600)},
      // Right of the home display would overlap the third one by 2 x 2 points: right of the
      // third one, 2 points further, is taken instead.
      {"overlap by 2 points in both directions rejects the candidate", arrangedRect(1900, 0, 800, 600),
       {home, arrangedRect(1122, 598, 800, 600)}, arrangedRect(1922, 0, 800, 600)},
      {"ties keep the earliest candidate", arrangedRect(-50, 0, 100, 100), {arrangedRect(0, 0, 0, 100)},
       arrangedRect(0, 0, 100, 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayArrangement::snapped(c.dropped, c.others), c.expected) << c.name;
  }
}

TEST(DisplayArrangementCanvasLayout, ScalesToLeaveMarginsAndCentres) {
  const std::vector<MacDisplayEntry> one = {arrangedDisplay(1, 0, 0, 1920, 1080, 0, MacDisplayEntry::mainFlag)};
  struct Case {
    std::string name;
    std::vector<MacDisplayEntry> displays;
    Size canvas;
    double scale;
    Point offset;
  };
  const Case cases[] = {
      {"no displays", {}, {348, 300}, 1, {174, 150}},
      {"one 1920x1080 on 348x300", one, {348, 300}, 0.15625, {24, 65.625}},
      {"offset follows the bounds' corner", {arrangedDisplay(1, -1920, -1080, 1920, 1080, 0)}, {348, 300}, 0.15625,
       {324, 234.375}},
      {"48 points wide: no room", one, {48, 300}, 0, {24, 150}},
  };
  for (const auto& c : cases) {
    const auto layout = DisplayArrangementCanvasLayout::make({}, c.displays, c.canvas);
    EXPECT_DOUBLE_EQ(layout.scale, c.scale) << c.name;
    EXPECT_DOUBLE_EQ(layout.offset.x, c.offset.x) << c.name;
    EXPECT_DOUBLE_EQ(layout.offset.y, c.offset.y) << c.name;
  }
}

TEST(DisplayArrangementCanvasLayout, DropsMoveSnapAndChooseTheMainDisplay) {
  const std::vector<MacDisplayEntry> displays = {arrangedDisplay(1, 0, 0, 1920, 1080, 0, MacDisplayEntry::mainFlag),
                                                 arrangedDisplay(2, 1920, 0, 1280, 800)};
  const DisplayArrangement empty;
  const auto layout = DisplayArrangementCanvasLayout::make(empty, displays, {1000, 300});
  // Scale (300 - 48) / 1080 = 0.2333...: a drag of 70 canvas points down moves 300 points.
  const auto dragged = layout.afterTileDrop(empty, 2, {0, 70});
  EXPECT_EQ(dragged.origins.at(2), (Point{1920, 300}));
  // Dragged to the left across the computer's own display: it settles on the left edge.
  const auto across = layout.afterTileDrop(empty, 2, {-540, 32.9});
  EXPECT_EQ(across.origins.at(2), (Point{-1280, 141}));
  EXPECT_EQ(layout.afterTileDrop(empty, 7, {10, 10}), empty);
  const auto cramped = DisplayArrangementCanvasLayout::make(empty, displays, {40, 300});
  EXPECT_EQ(cramped.afterTileDrop(empty, 2, {10, 10}), empty);

  const Rect added = layout.toCanvas(layout.rects.at(2));
  const auto chosen = layout.afterBarDrop(empty, {added.origin.x + 5, added.origin.y + 5});
  EXPECT_EQ(chosen.chosenMainID, 2u);
  EXPECT_EQ(layout.afterBarDrop(empty, {1, 1}), empty);
  const Rect own = *layout.mainOnCanvas();
  EXPECT_EQ(layout.afterBarDrop(empty, {own.origin.x + 1, own.origin.y + 1}).chosenMainID, 1u);
}

}  // namespace
}  // namespace tavrel

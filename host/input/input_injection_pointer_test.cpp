#include <gtest/gtest.h>

#include <cmath>

#include "host/input/input_injection_test_support.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::InjectionRig;

struct DragCase {
  const char* name;
  double releaseDx;
  bool withDrag;
  std::int64_t releaseClickState;
};

class DragThresholdTest : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragThresholdTest, ReleaseFarFromThePressCarriesClickStateZero) {
  InjectionRig rig;
  rig.pointer(PointerPhase::down, 100, 100);
  if (GetParam().withDrag) rig.pointer(PointerPhase::drag, 100 + GetParam().releaseDx / 2, 100);
  rig.pointer(PointerPhase::up, 100 + GetParam().releaseDx, 100);
  rig.scheduler.advance(1);

  auto downs = rig.mice(MouseEventType::leftDown);
  auto ups = rig.mice(MouseEventType::leftUp);
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].clickState, GetParam().releaseClickState);
  EXPECT_EQ(ups[0].eventNumber, downs[0].eventNumber) << "a press and its release share one number";
}

INSTANTIATE_TEST_SUITE_P(Table, DragThresholdTest,
                         ::testing::Values(DragCase{"InPlace", 0, false, 1}, DragCase{"ExactlyFour", 4, false, 1},
                                           DragCase{"JustOverFour", 4.01, false, 0},
                                           DragCase{"DraggedFar", 30, true, 0},
                                           DragCase{"DraggedNear", 3, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputInjectionPointer, AReleaseWithoutAPressTakesAFreshNumber) {
  InjectionRig rig;
  rig.pointer(PointerPhase::down, 10, 10);
  rig.pointer(PointerPhase::up, 10, 10);
  rig.pointer(PointerPhase::up, 10, 10);
  rig.scheduler.advance(1);
  auto ups = rig.mice(MouseEventType::leftUp);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_GT(ups[1].eventNumber, ups[0].eventNumber);
}

struct GlideCase {
  const char* name;
  double distance;
  int intermediateMoves;
};

class GlideTest : public ::testing::TestWithParam<GlideCase> {};

TEST_P(GlideTest, APressGlidesInAtMostSevenStepsTwoMillisecondsApart) {
  InjectionRig rig;
  rig.service->adoptCursorLocation({100, 100}, rig.client);
  rig.pointer(PointerPhase::down, 100 + GetParam().distance, 100);
  rig.scheduler.advance(1);

  const auto posted = rig.poster->posted();
  std::vector<SimEventPoster::Posted> moves;
  double downAt = -1;
  for (const auto& p : posted) {
    if (auto* m = std::get_if<MouseEvent>(&p.event)) {
      if (m->type == MouseEventType::moved) moves.push_back(p);
      if (m->type == MouseEventType::leftDown) downAt = p.at;
    }
  }
  ASSERT_EQ(moves.size(), static_cast<std::size_t>(GetParam().intermediateMoves + 1));
  const double target = 100 + GetParam().distance;
  EXPECT_DOUBLE_EQ(std::get<MouseEvent>(moves.back().event).location.x, target);
  for (int i = 0; i < GetParam().intermediateMoves; ++i) {
    const double expected = 100 + GetParam().distance * (i + 1) / (GetParam().intermediateMoves + 1);
    EXPECT_NEAR(std::get<MouseEvent>(moves[static_cast<std::size_t>(i)].event).location.x, expected, 1e-9);
  }
  if (GetParam().intermediateMoves > 0) {
    EXPECT_NEAR(moves.back().at - moves.front().at, 0.002 * GetParam().intermediateMoves, 1e-9);
  }
  EXPECT_DOUBLE_EQ(downAt, moves.back().at);
}

INSTANTIATE_TEST_SUITE_P(Table, GlideTest,
                         ::testing::Values(GlideCase{"UnderAPoint", 0.5, 0}, GlideCase{"Short", 30, 0},
                                           GlideCase{"Hundred", 100, 2}, GlideCase{"Thousand", 800, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputInjectionPointer, AGlideFromANonFinitePointPostsNoMove) {
  InjectionRig rig;
  rig.service->adoptCursorLocation({std::nan(""), 5}, rig.client);
  rig.pointer(PointerPhase::down, 300, 300);
  rig.scheduler.advance(1);
  EXPECT_TRUE(rig.mice(MouseEventType::moved).empty());
  EXPECT_EQ(rig.mice(MouseEventType::leftDown).size(), 1u);
}

TEST(InputInjectionPointer, ClickCountsRunOneTwoThreeThreeAndRestartFarOrLate) {
  InjectionRig rig;
  auto clickAt = [&](double x) {
    rig.pointer(PointerPhase::click, x, 100);
    rig.scheduler.advance(0.1);
  };
  clickAt(100);
  clickAt(100);
  clickAt(100);
  clickAt(100);
  clickAt(104);  // exactly 4 points away still counts
  clickAt(109);  // 5 points away starts again
  rig.scheduler.advance(1);
  clickAt(109);  // after the double-click interval
  std::vector<std::int64_t> counts;
  for (auto& e : rig.mice(MouseEventType::leftDown)) counts.push_back(e.clickState);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 3, 3, 1, 1}));
}

TEST(InputInjectionPointer, AClickIsOnePressAndOneReleaseHeldSixtyMillisecondsWithoutBlockingTheQueue) {
  InjectionRig rig;
  rig.pointer(PointerPhase::click, 200, 200);
  rig.scheduler.advance(0.01);
  // While the button is held, other work is admitted and waits its turn.
  for (int i = 0; i < 50; ++i) rig.pointer(PointerPhase::move, 300 + i, 300);
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.mice(MouseEventType::leftUp).size(), 0u);
  EXPECT_EQ(rig.service->inFlight(), 0);
  rig.scheduler.advance(1);

  const auto posted = rig.poster->posted();
  double downAt = 0, upAt = 0;
  std::vector<MouseEventType> order;
  for (const auto& p : posted) {
    if (!std::holds_alternative<MouseEvent>(p.event)) continue;
    auto& m = std::get<MouseEvent>(p.event);
    if (m.type == MouseEventType::leftDown) downAt = p.at;
    if (m.type == MouseEventType::leftUp) upAt = p.at;
    if (m.type != MouseEventType::moved) order.push_back(m.type);
  }
  EXPECT_EQ(order, (std::vector<MouseEventType>{MouseEventType::leftDown, MouseEventType::leftUp}));
  EXPECT_NEAR(upAt - downAt, 0.060, 1e-9);
  // The 50 moves queued behind the click were folded into one.
  auto moves = rig.mice(MouseEventType::moved);
  ASSERT_FALSE(moves.empty());
  EXPECT_DOUBLE_EQ(moves.back().location.x, 349);
  EXPECT_LE(rig.posted<CursorWarp>().size(), 1u);
}

TEST(InputInjectionPointer, TheLineHoldsAtMost256DroppableItemsButNeverRefusesAPressOrRelease) {
  InjectionRig rig;
  rig.pointer(PointerPhase::click, 200, 200);
  rig.scheduler.runUntilIdle();
  // Clicks cannot be folded; past the bound they are refused whole.
  for (int i = 0; i < 300; ++i) rig.pointer(PointerPhase::click, 10, 10);
  rig.pointer(PointerPhase::down, 20, 20);
  rig.pointer(PointerPhase::up, 20, 20);
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.service->pipe().waiting(), InjectionPipe::capacity + 2);
  EXPECT_EQ(rig.service->pipe().refused(), 300u - InjectionPipe::capacity);
  rig.scheduler.advance(60);
  auto downs = rig.mice(MouseEventType::leftDown);
  auto ups = rig.mice(MouseEventType::leftUp);
  EXPECT_EQ(downs.size(), ups.size());
  EXPECT_EQ(ups.back().location, (InputPoint{20, 20}));
}

TEST(InputInjectionPointer, InFlightCountsOnlyWhatWasHandedOverAndFallsWhenItRuns) {
  InjectionRig rig;
  rig.service->noteArrival(false, true);  // counted, then dropped by the pipeline: not in flight
  EXPECT_EQ(rig.service->inFlight(), 0);
  rig.pointer(PointerPhase::move, 1, 1);
  rig.pointer(PointerPhase::move, 2, 2);
  EXPECT_EQ(rig.service->inFlight(), 2);
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.service->inFlight(), 0);
  const auto stats = rig.service->takeSecondStats();
  EXPECT_EQ(stats.move, 3);
  EXPECT_EQ(stats.queueDepthPeak, 2);
  EXPECT_EQ(rig.service->takeSecondStats().move, 0) << "a second take right after the first is empty";
}

TEST(InputInjectionPointer, PointsMapThroughTheViewedDisplayAndCrossOnlyOnUpAndDrag) {
  InjectionRig rig;
  // Local (1050, 10) on display 1 lies on display 2: crossed for up, clamped for move.
  rig.pointer(PointerPhase::move, 1050, 10, 1, 0, {2});
  rig.scheduler.advance(0.1);
  rig.pointer(PointerPhase::down, 1000, 10, 1);
  rig.pointer(PointerPhase::up, 1050, 10, 1, 0, {2});
  rig.scheduler.advance(1);
  auto moves = rig.posted<CursorWarp>();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].location, (InputPoint{999, 10})) << "exactly maxX is outside and clamps to maxX - 1";
  EXPECT_EQ(rig.mice(MouseEventType::leftUp).at(0).location, (InputPoint{1050, 10}));
  // On display 2, local points are offset by its origin.
  rig.pointer(PointerPhase::move, 100, 50, 2);
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.posted<CursorWarp>().back().location, (InputPoint{1100, 50}));
}

TEST(InputInjectionPointer, RelativeMovesCrossOntoTheNextDisplayAndClampAtOpenEdges) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.poster->setCursorLocation(InputPoint{990, 100});
  rig.relative(0, 20, 0, 0, 0, {2});
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.service->relativeCursor(rig.client).first, (Point{1010, 100}));
  EXPECT_EQ(log.count("cursor crossed onto display 2 at (1010,100)"), 1u);
  rig.relative(0, 0, -500, 0, 0, {2});
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.service->relativeCursor(rig.client).first, (Point{1010, 0}));
}

TEST(InputInjectionPointer, RelativeButtonsPressDragAndReleaseWithTheirCounts) {
  InjectionRig rig;
  rig.poster->setCursorLocation(InputPoint{500, 500});
  rig.relative(1, 0, 0, 0, 1.7);  // left press, counted like an absolute press
  rig.relative(1, 10, 0, 0, 0.5);
  rig.relative(0, 0, 0);
  rig.relative(2, 0, 0, 1);  // right press with a click count of 1 gives 1
  rig.relative(0, 0, 0);
  rig.relative(8, 5, 0);  // back held while moving: plain moves
  rig.scheduler.advance(1);

  auto down = rig.mice(MouseEventType::leftDown).at(0);
  EXPECT_EQ(down.clickState, 1);
  EXPECT_EQ(down.pressure, 1.0);
  auto drag = rig.mice(MouseEventType::leftDragged).at(0);
  EXPECT_EQ(drag.location, (InputPoint{510, 500}));
  EXPECT_EQ(drag.pressure, 0.5);
  EXPECT_EQ(rig.mice(MouseEventType::leftUp).at(0).clickState, 0) << "dragged 10 points";
  EXPECT_EQ(rig.mice(MouseEventType::rightDown).at(0).clickState, 1);
  auto other = rig.mice(MouseEventType::otherDown).at(0);
  EXPECT_EQ(other.buttonNumber, 3);
  EXPECT_EQ(rig.mice(MouseEventType::moved).back().location, (InputPoint{515, 500}));
}

TEST(InputInjectionPointer, AClickWithoutPositionClicksAtTheRelativeCursorOrTheSeed) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.poster->setCursorLocation(InputPoint{1500, 100});  // off the viewed display
  std::optional<Point> clickedAt;
  const double arrived = rig.service->noteArrival(false, false);
  rig.service->handOffPointer([&](InputInjectionService& s) {
    s.clickAtCursor(rig.client, 1, {}, PointerPhase::click, 0, [&](Point p) { clickedAt = p; }, arrived);
  });
  rig.scheduler.advance(1);
  EXPECT_EQ(clickedAt, (Point{500, 400}));
  EXPECT_EQ(log.count("cursor relative seed recentered"), 1u);
  EXPECT_EQ(rig.mice(MouseEventType::leftUp).size(), 1u);
}

TEST(InputInjectionPointer, ModifierFlagsDropUndocumentedBitsAndStuckModifiersAreReportedOnce) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->pressHIDKey(55, true, 0x100001, rig.client);
  rig.scheduler.advance(0.1);
  rig.pointer(PointerPhase::click, 10, 10);
  rig.scheduler.advance(0.2);
  EXPECT_EQ(rig.mice(MouseEventType::leftDown).at(0).flags, 0x100000u);
  EXPECT_GE(log.count("dropped undocumented modifier bits raw=0x100001 kept=0x100000"), 1u);

  // Command claimed without a Command key held: kept out of pointer events, reported once.
  InjectionRig other;
  tavrel::testing::LogCapture stuck;
  other.service->pressHIDKey(0, true, 0x100000, other.client);
  other.service->pressHIDKey(1, true, 0x100000, other.client);
  other.scheduler.advance(0.1);
  other.pointer(PointerPhase::click, 10, 10);
  other.scheduler.advance(0.2);
  EXPECT_EQ(other.mice(MouseEventType::leftDown).at(0).flags, 0u);
  EXPECT_EQ(stuck.count("stuck modifiers 0x0 → 0x100000 (cmd) via=down code=0"), 1u);
  EXPECT_EQ(stuck.count("stuck modifiers"), 1u);
}

TEST(InputInjectionPointer, FlushReleasesALeftButtonHeldBothWaysOnceAndEverythingElse) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.pointer(PointerPhase::down, 50, 50);
  rig.relative(1, 0, 0);
  rig.run([&](InputInjectionService& s) { s.injectMediaKey(rig.client, 16, true, 0); });
  rig.service->pressHIDKey(4, true, 0, rig.client);
  rig.scheduler.advance(0.2);
  rig.poster->take();

  rig.run([&](InputInjectionService& s) { s.flush(rig.client); });
  EXPECT_EQ(rig.mice(MouseEventType::leftUp).size(), 1u);
  EXPECT_EQ(rig.posted<MediaKeyEvent>(), (std::vector<MediaKeyEvent>{{16, false, 0}}));
  auto keys = rig.posted<KeyEvent>();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].down);
  EXPECT_EQ(log.count("input flush client=" + rig.client.shortID() + " buttons=1 keys=1 media=1"), 1u);
  EXPECT_FALSE(rig.service->isRepeatingKey(rig.client));

  // Nothing held: nothing posted, nothing logged.
  rig.poster->take();
  rig.run([&](InputInjectionService& s) { s.flush(rig.client); });
  EXPECT_TRUE(rig.poster->posted().empty());
  EXPECT_EQ(log.count("input flush"), 1u);
  rig.run([&](InputInjectionService& s) { s.forget(rig.client); });
  EXPECT_FALSE(rig.service->bag(rig.client).has_value());
}

TEST(InputInjectionPointer, TheRingKeeps96PositionsAndMatchesTheNewestWhateverItsAge) {
  InjectionRig rig;
  for (int i = 0; i < 97; ++i) {
    rig.pointer(PointerPhase::move, i, 0);
    rig.scheduler.advance(0.01);
  }
  auto& s = *rig.service;
  EXPECT_FALSE(s.wasInjectedRecently(rig.client, {0, 0}, 100, 0.5).matched) << "the 97th dropped the oldest";
  EXPECT_TRUE(s.wasInjectedRecently(rig.client, {1, 0}, 100, 0.5).matched);
  rig.scheduler.advance(10);
  auto newest = s.wasInjectedRecently(rig.client, {96, 0.8}, 0.35, 1.0);
  EXPECT_TRUE(newest.matched);
  EXPECT_NEAR(newest.age, 10.01, 1e-6);
  EXPECT_FALSE(s.wasInjectedRecently(rig.client, {94, 0}, 0.35, 1.0).matched) << "older entries only within the window";
  EXPECT_FALSE(s.wasInjectedRecently(HostClientID{Uuid::random()}, {96, 0}, 1, 1).matched);
}

TEST(InputInjectionPointer, MediaKeysAreTaggedAndAMissingSourcePostsNothingAndLogsOnce) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.run([&](InputInjectionService& s) {
    s.injectMediaKey(rig.client, 0, true, 0);
    s.injectMediaKey(rig.client, 0, false, 0);
  });
  auto posted = rig.poster->take();
  ASSERT_EQ(posted.size(), 2u);
  for (auto& p : posted) EXPECT_EQ(p.tag, InjectedEventTag::value);
  EXPECT_TRUE(rig.service->bag(rig.client)->mediaKeysDown.empty());

  rig.poster->setSourceAvailable(false);
  rig.pointer(PointerPhase::click, 5, 5);
  rig.run([&](InputInjectionService& s) { s.injectMediaKey(rig.client, 7, true, 0); });
  EXPECT_TRUE(rig.poster->posted().empty());
  EXPECT_EQ(log.count("event source unavailable"), 1u);
}

TEST(InputInjectionPointer, RemoteInputWakesTheDisplayAtMostEveryTenSeconds) {
  InjectionRig rig;
  for (int i = 0; i < 5; ++i) rig.service->noteRemoteInput();
  rig.layoutScheduler.runUntilIdle();
  EXPECT_EQ(rig.wakes, 1);
  rig.scheduler.advance(10);
  rig.service->noteRemoteInput();
  rig.layoutScheduler.runUntilIdle();
  EXPECT_EQ(rig.wakes, 2);
}

}  // namespace
}  // namespace tavrel

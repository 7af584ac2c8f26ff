#include <gtest/gtest.h>

#include "host/input/input_injection_test_support.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::InjectionRig;

struct Message {
  ScrollGesturePhase phase;
  double dy;
  ScrollMomentumPhase momentum = ScrollMomentumPhase::none;
};

std::vector<ScrollEvent> scrollAt(InjectionRig& rig, const std::vector<Message>& messages, bool precise,
                                  std::uint32_t clientMillis = 0) {
  std::uint32_t millis = clientMillis;
  for (const auto& m : messages) {
    const double arrived = rig.scheduler.now();
    const std::uint32_t stamp = millis;
    rig.service->dispatch([&rig, m, precise, stamp, arrived](InputInjectionService& s) {
      s.injectScrollAt(rig.client, 1, m.phase, m.momentum, precise, stamp, arrived, 0, m.dy, 100, 100);
    });
    rig.scheduler.advance(0.016);
    if (millis != 0) millis += 16;
  }
  rig.scheduler.advance(1);
  return rig.posted<ScrollEvent>();
}

TEST(InputInjectionScroll, SubPixelDeltasGatherInTheResidue) {
  InjectionRig rig;
  using P = ScrollGesturePhase;
  auto events = scrollAt(rig, {{P::began, 0.4}, {P::changed, 0.4}, {P::changed, 0.4}}, true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (ScrollEvent{0, 0, {100, 100}, 0, true, 1, 0})) << "a began goes out even when empty";
  EXPECT_EQ(events[1], (ScrollEvent{1, 0, {100, 100}, 0, true, 2, 0}));
  EXPECT_NEAR(rig.service->bag(rig.client)->scrollResidueY, 0.2, 1e-9);
}

struct PhaseCase {
  const char* name;
  bool precise;
  ScrollGesturePhase last;
  std::vector<ScrollEvent> tail;  // the events of the last message
};

class ScrollEndTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(ScrollEndTest, AGestureEndsWithPendingPixelsThenAnEmptyPhaseEvent) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  using P = ScrollGesturePhase;
  auto events = scrollAt(rig, {{P::began, 0.6}, {P::changed, 0.6}, {GetParam().last, 2.5}}, GetParam().precise);
  ASSERT_GE(events.size(), GetParam().tail.size());
  std::vector<ScrollEvent> tail(events.end() - static_cast<std::ptrdiff_t>(GetParam().tail.size()), events.end());
  EXPECT_EQ(tail, GetParam().tail);
  EXPECT_EQ(rig.service->bag(rig.client)->scrollResidueY, 0);
  EXPECT_EQ(log.count(std::string("hwScroll END ") + (GetParam().precise ? "precise" : "wheel") +
                      " rx=(0,4) posted=(0,3) n=3"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrollEndTest,
    ::testing::Values(PhaseCase{"PreciseEnded", true, ScrollGesturePhase::ended,
                                {{2, 0, {100, 100}, 0, true, 2, 0}, {0, 0, {100, 100}, 0, true, 4, 0}}},
                      PhaseCase{"PreciseCancelled", true, ScrollGesturePhase::cancelled,
                                {{2, 0, {100, 100}, 0, true, 2, 0}, {0, 0, {100, 100}, 0, true, 8, 0}}},
                      PhaseCase{"WheelEnded", false, ScrollGesturePhase::ended,
                                {{2, 0, {100, 100}, 0, false, 0, 0}, {0, 0, {100, 100}, 0, true, 4, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputInjectionScroll, MomentumStepsOfNothingAreDroppedExceptTheEnd) {
  InjectionRig rig;
  using P = ScrollGesturePhase;
  using M = ScrollMomentumPhase;
  auto events = scrollAt(rig, {{P::changed, 3, M::began}, {P::changed, 0, M::changed}, {P::changed, 0, M::ended}},
                         true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].momentumPhase, 1);
  EXPECT_EQ(events[0].wheel1, 3);
  EXPECT_EQ(events[1].momentumPhase, 3);
  EXPECT_EQ(events[1].scrollPhase, 0);
}

TEST(InputInjectionScroll, StampedStepsArePacedByThePlayout) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  using P = ScrollGesturePhase;
  const double start = rig.scheduler.now();
  auto events = scrollAt(rig, {{P::began, 1}, {P::changed, 2}, {P::ended, 0}}, true, 5000);
  ASSERT_EQ(events.size(), 3u);
  auto posted = rig.poster->posted();
  std::vector<double> at;
  for (auto& p : posted) {
    if (std::holds_alternative<ScrollEvent>(p.event)) at.push_back(p.at - start);
  }
  EXPECT_NEAR(at[0], 0.024, 1e-9);
  EXPECT_NEAR(at[1], 0.040, 1e-9);
  EXPECT_EQ(events[2].scrollPhase, 4);
  EXPECT_EQ(log.count("scrollPace END posted=(0,3) n=3"), 1u);
}

TEST(InputInjectionScroll, AScrollWithoutPositionGlidesToTheRelativeCursor) {
  InjectionRig rig;
  rig.service->adoptCursorLocation({300, 300}, rig.client);
  rig.poster->setCursorLocation(InputPoint{0, 0});
  rig.run([&](InputInjectionService& s) {
    s.injectScroll(rig.client, 1, {}, ScrollGesturePhase::began, ScrollMomentumPhase::none, true,
                   rig.scheduler.now(), 0, 5, 0);
  });
  auto events = rig.posted<ScrollEvent>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].location, (InputPoint{300, 300}));
  EXPECT_EQ(rig.mice(MouseEventType::moved).back().location, (InputPoint{300, 300}));
}

TEST(InputInjectionScroll, MagnifyStepsAreCommandWheelStepsWithAResidue) {
  InjectionRig rig;
  rig.service->adoptCursorLocation({50, 60}, rig.client);
  rig.service->pressHIDKey(56, true, 0x20000, rig.client);
  rig.scheduler.advance(0.1);
  auto pinch = [&](ScrollGesturePhase phase, double magnitude) {
    rig.run([&, phase, magnitude](InputInjectionService& s) { s.injectGesture(rig.client, phase, 1, {}, magnitude); },
            0.02);
  };
  pinch(ScrollGesturePhase::began, 0.05);
  pinch(ScrollGesturePhase::changed, 0.05);
  pinch(ScrollGesturePhase::ended, 0.05);
  auto events = rig.posted<ScrollEvent>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ScrollEvent{1, 0, {50, 60}, 0x120000, false, 0, 0}));
  EXPECT_EQ(rig.service->bag(rig.client)->magnifyResidue, 0);
}

}  // namespace
}  // namespace tavrel

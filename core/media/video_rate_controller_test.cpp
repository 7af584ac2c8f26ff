#include "core/media/video_rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel {
namespace {

LinkStats loss(double fraction, double window = 1.0) { return LinkStats{fraction, std::nullopt, std::nullopt, false, window}; }
LinkStats capacity(double bps) { return LinkStats{0, 20.0, bps, false, 1.0}; }

TEST(VideoRateController, OpeningTargetFollowsProfileFloorCapAndPolicy) {
  struct Case {
    RateControlProfile profile;
    std::int64_t ceiling;
    std::optional<std::int64_t> policy;
    std::int64_t expected;
  };
  const Case cases[] = {
      {RateControlProfile::p2p, 8'000'000, std::nullopt, 2'500'000},  // opening cap
      {RateControlProfile::lan, 8'000'000, std::nullopt, 8'000'000},  // the ceiling itself
      {RateControlProfile::lan, 600'000, std::nullopt, 600'000},      // ceiling below the floor wins
      {RateControlProfile::p2p, 100'000, std::nullopt, 100'000},
      {RateControlProfile::lan, 8'000'000, 2'000'000, 2'000'000},     // policy lowers the ceiling
      {RateControlProfile::p2p, 8'000'000, 2'000'000, 2'000'000},
      {RateControlProfile::lan, 8'000'000, 9'000'000, 8'000'000},     // a higher policy changes nothing
  };
  for (const Case& c : cases) {
    VideoRateController controller(c.profile);
    controller.policyCeilingBps = c.policy;
    EXPECT_EQ(controller.openingTarget(c.ceiling), c.expected) << c.ceiling;
    EXPECT_FALSE(controller.hasEstimate());
  }
}

TEST(VideoRateController, FirstUpdateStartsFromTheCeilingCappedForPeerToPeer) {
  VideoRateController p2p(RateControlProfile::p2p);
  EXPECT_EQ(p2p.update(loss(0), 8'000'000), 3'300'000);  // 2.5 M + 0.1 x 8 M x 1 s
  EXPECT_EQ(p2p.currentTargetBps(), 3'300'000);
  EXPECT_TRUE(p2p.hasEstimate());

  // LAN starts at the ceiling, so a clean window stays there; a lossy one backs off from it.
  VideoRateController lan(RateControlProfile::lan);
  EXPECT_EQ(lan.update(loss(0.05), 8'000'000), 4'000'000);
}

TEST(VideoRateController, LossBandsMultiplyTheEstimate) {
  struct Case {
    double loss;
    double factor;
  };
  const Case cases[] = {
      {0.03, std::pow(0.75, 1.5)},  // about 0.6495
      {0.04, 0.5625},
      {0.05, 0.5},                  // 0.75^2.5 = 0.487, held at 0.5
      {0.50, 0.5},
      {0.01, 1.0},                  // between the bands: hold
      {0.02, 1.0},                  // 2 % is not above 2 %
      {std::numeric_limits<double>::quiet_NaN(), 1.0},
  };
  for (const Case& c : cases) {
    VideoRateController controller(RateControlProfile::p2p);
    // From 2.5 M on a high ceiling, so nothing is clamped.
    controller.update(loss(0.01), 20'000'000);
    ASSERT_EQ(controller.estimateBps(), 2'500'000.0);
    controller.update(loss(c.loss), 20'000'000);
    EXPECT_NEAR(*controller.estimateBps(), 2'500'000.0 * c.factor, 0.01) << c.loss;
  }
}

TEST(VideoRateController, ProbingStepScalesWithTheWindowAndStopsAtTheCeiling) {
  VideoRateController controller(RateControlProfile::p2p);
  EXPECT_EQ(controller.update(loss(0.005, 0.5), 10'000'000), 3'000'000);  // 2.5 M + 0.1 x 10 M x 0.5
  EXPECT_FALSE(controller.isCeilingLimited());
  for (int i = 0; i < 7; ++i) controller.update(loss(0), 10'000'000);
  EXPECT_EQ(controller.estimateBps(), 10'000'000.0);
  EXPECT_TRUE(controller.isCeilingLimited());
}

TEST(VideoRateController, SmallChangesBetweenTheBoundsAreNotAnswered) {
  // An estimate of 3 M last applied as 3 M, on a 40 M ceiling: +0.1 M is 3.3 %, +0.2 M is 6.7 %.
  VideoRateController controller(RateControlProfile::p2p);
  ASSERT_EQ(controller.update(capacity(3'000'000 / 0.85), 40'000'000), 3'000'000);
  EXPECT_EQ(controller.update(loss(0, 0.025), 40'000'000), std::nullopt);  // lands on 3.1 M
  EXPECT_NEAR(*controller.estimateBps(), 3'100'000.0, 0.01);
  EXPECT_EQ(controller.currentTargetBps(), 3'000'000);
  EXPECT_EQ(controller.update(loss(0, 0.025), 40'000'000), 3'200'000);
  EXPECT_EQ(controller.currentTargetBps(), 3'200'000);
}

TEST(VideoRateController, AtTheCeilingEveryChangeCountsButRepeatsDoNot) {
  VideoRateController controller(RateControlProfile::lan);
  EXPECT_EQ(controller.update(loss(0), 5'000'000), 5'000'000);
  EXPECT_EQ(controller.update(loss(0), 5'000'000), std::nullopt);
  EXPECT_EQ(controller.update(loss(0), 5'100'000), 5'100'000);  // 2 % up, but at the ceiling
  EXPECT_EQ(controller.update(loss(0), 5'100'000), std::nullopt);
}

TEST(VideoRateController, CeilingBelowTheFloorPinsEveryEstimate) {
  VideoRateController controller(RateControlProfile::lan);
  EXPECT_EQ(controller.update(loss(0.3), 600'000), 600'000);
  EXPECT_EQ(controller.estimateBps(), 600'000.0);
  EXPECT_EQ(controller.update(loss(0), 600'000), std::nullopt);
  EXPECT_EQ(controller.estimateBps(), 600'000.0);
}

TEST(VideoRateController, CapacitySamplesAreSmoothedAndUsedAt85Percent) {
  VideoRateController controller(RateControlProfile::lan);
  // Loss is not looked at while a capacity is reported.
  LinkStats first = capacity(10'000'000);
  first.lossFraction = 0.5;
  EXPECT_EQ(controller.update(first, 50'000'000), 8'500'000);
  EXPECT_EQ(controller.smoothedCapacityBps(), 10'000'000.0);
  EXPECT_EQ(controller.update(capacity(20'000'000), 50'000'000), 11'900'000);
  EXPECT_EQ(controller.smoothedCapacityBps(), 14'000'000.0);

  // A capacity of 0 holds the estimate and leaves the smoothing alone.
  EXPECT_EQ(controller.update(capacity(0), 50'000'000), std::nullopt);
  EXPECT_NEAR(*controller.estimateBps(), 11'900'000.0, 0.01);
  EXPECT_EQ(controller.smoothedCapacityBps(), 14'000'000.0);
}

TEST(VideoRateController, PolicyCeilingAppliesToUpdatesAndClamps) {
  VideoRateController controller(RateControlProfile::lan);
  controller.policyCeilingBps = 2'000'000;
  EXPECT_EQ(controller.update(loss(0), 8'000'000), 2'000'000);
  EXPECT_TRUE(controller.isCeilingLimited());
  controller.policyCeilingBps = 6'000'000;
  // Ceiling-limited estimates follow the new ceiling outright.
  EXPECT_EQ(controller.clampToCeiling(8'000'000), 6'000'000);
  controller.policyCeilingBps.reset();
  EXPECT_EQ(controller.clampToCeiling(8'000'000), 8'000'000);
}

TEST(VideoRateController, ClampKeepsAnEstimateBelowTheCeilingInsideTheNewBounds) {
  VideoRateController controller(RateControlProfile::lan);
  ASSERT_EQ(controller.update(loss(0.05), 8'000'000), 4'000'000);
  EXPECT_FALSE(controller.isCeilingLimited());
  EXPECT_EQ(controller.clampToCeiling(16'000'000), std::nullopt);  // 4 M still fits, nothing new
  EXPECT_EQ(controller.estimateBps(), 4'000'000.0);
  EXPECT_EQ(controller.clampToCeiling(3'000'000), 3'000'000);      // cut down to the ceiling
  EXPECT_TRUE(controller.isCeilingLimited());
  EXPECT_EQ(controller.clampToCeiling(5'000'000), 5'000'000);      // and follows it back up
}

TEST(VideoRateController, ResetForgetsTheEstimateButKeepsThePolicy) {
  VideoRateController controller(RateControlProfile::p2p);
  controller.policyCeilingBps = 2'000'000;
  controller.update(capacity(1'000'000), 8'000'000);
  controller.reset();
  EXPECT_FALSE(controller.hasEstimate());
  EXPECT_EQ(controller.currentTargetBps(), std::nullopt);
  EXPECT_EQ(controller.smoothedCapacityBps(), std::nullopt);
  EXPECT_EQ(controller.clampToCeiling(8'000'000), std::nullopt);
  EXPECT_EQ(controller.policyCeilingBps, 2'000'000);
  // The next update starts over from the (policy) ceiling, and a repeat of an earlier target
  // is answered again since nothing is remembered as applied.
  EXPECT_EQ(controller.update(loss(0.01), 8'000'000), 2'000'000);
}

TEST(VideoRateController, ReceiverReportsBelongToTheLanProfile) {
  EXPECT_TRUE(usesReceiverReport(RateControlProfile::lan));
  EXPECT_FALSE(usesReceiverReport(RateControlProfile::p2p));
}

}  // namespace
}  // namespace tavrel

#include "core/models/trackpad_glide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/geometry_printing.h"

namespace tavrel {
namespace {

using Commit = TrackpadGlide::Commit;
constexpr double kPpm = 6.0;

const TrackpadAcceleration& acceleration() {
  static const TrackpadAcceleration a(TrackpadAcceleration::defaultTrackingSpeed,
                                      TrackpadAcceleration::macTrackpadCurves());
  return a;
}

bool feed(TrackpadGlide& glide, Point p, double t, const TrackpadGlide::Tuning& tuning = TrackpadGlide::Tuning::standard) {
  return glide.move(p, t, tuning, acceleration(), kPpm);
}

TEST(TrackpadGlide, StandardTuningAndCommitNames) {
  EXPECT_EQ(TrackpadGlide::Tuning::standard, (TrackpadGlide::Tuning{10.0, 0.25, 4.0, 0.012}));
  EXPECT_EQ(TrackpadGlide::rawValue(Commit::distance), "distance");
  EXPECT_EQ(TrackpadGlide::rawValue(Commit::settled), "settled");
  EXPECT_EQ(TrackpadGlide::commitFromRawValue("settled"), Commit::settled);
  EXPECT_EQ(TrackpadGlide::commitFromRawValue("Settled"), std::nullopt);
}

TEST(TrackpadGlide, NewTouchStartsAtRest) {
  const TrackpadGlide glide({5, 6}, 12.5);
  EXPECT_EQ(glide.origin(), (Point{5, 6}));
  EXPECT_EQ(glide.lastPoint(), (Point{5, 6}));
  EXPECT_EQ(glide.startTime(), 12.5);
  EXPECT_EQ(glide.lastTime(), 12.5);
  EXPECT_FALSE(glide.isCommitted());
  EXPECT_EQ(glide.sampleCount(), 0);
  EXPECT_EQ(glide.speed(), 0);
  EXPECT_EQ(TrackpadGlide(glide).takeDisplacement(), (Point{0, 0}));
}

TEST(TrackpadGlide, FastTravelCommitsByDistanceWithItsWholeTravel) {
  TrackpadGlide glide({100, 100}, 0);
  EXPECT_FALSE(feed(glide, {103, 100}, 0.02));
  EXPECT_TRUE(feed(glide, {112, 100}, 0.05));
  EXPECT_EQ(glide.commit(), Commit::distance);
  EXPECT_DOUBLE_EQ(glide.speed(), 12 / 0.05 / kPpm);
  const double g = acceleration().gain(12 / 0.05 / kPpm);
  EXPECT_EQ(glide.lastGain(), g);
  const Point taken = glide.takeDisplacement();
  EXPECT_DOUBLE_EQ(taken.x, 12 * g);
  EXPECT_EQ(taken.y, 0);
  EXPECT_EQ(glide.takeDisplacement(), (Point{0, 0}));
  EXPECT_EQ(glide.fingerTravel(), 12);
  EXPECT_DOUBLE_EQ(glide.cursorTravel(), 12 * g);
  EXPECT_EQ(glide.sampleCount(), 2);
}

TEST(TrackpadGlide, SlowTouchCommitsAsSettledOnlyOnceItLeavesTheAnchor) {
  struct Step {
    Point p;
    double t;
    bool commits;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The anchor is the position before the first one fed after the 0.25 s window.
  const Case cases[] = {
      {"rests, then moves on",
       {{{3, 0}, 0.10, false},
        {{4, 0}, 0.20, false},
        {{5, 0}, 0.26, false},   // anchor (4,0): 1 point away
        {{7, 0}, 0.30, false},   // 3 points
        {{8, 0}, 0.35, true}}},  // 4 points, still 8 from the origin
      {"the first position after the window commits",
       {{{3, 0}, 0.10, false}, {{7.5, 0}, 0.30, true}}},
      {"the anchor stays where the window closed",
       {{{0, 3}, 0.10, false},
        {{0, 5}, 0.30, false},  // anchor (0,3)
        {{0, 2}, 0.40, false},  // 1 point from the anchor, not from the last position
        {{0, 6.9}, 0.50, false},
        {{0, 7}, 0.60, true}}},
      {"commit slop after the window is settled too", {{{3, 0}, 0.10, false}, {{0, 12}, 0.30, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadGlide glide({0, 0}, 0);
    for (const Step& s : c.steps) {
      EXPECT_EQ(feed(glide, s.p, s.t), s.commits) << s.p.x << "," << s.p.y << " at " << s.t;
    }
    ASSERT_EQ(glide.commit(), Commit::settled);
    const Step& last = c.steps.back();
    const double fromOrigin = std::hypot(last.p.x, last.p.y);
    EXPECT_DOUBLE_EQ(glide.speed(), fromOrigin / last.t / kPpm);
    // The whole way from the origin is applied at the commit.
    const Point taken = glide.takeDisplacement();
    EXPECT_DOUBLE_EQ(taken.x, last.p.x * glide.lastGain());
    EXPECT_DOUBLE_EQ(taken.y, last.p.y * glide.lastGain());
  }
}

TEST(TrackpadGlide, CommittedMovesSmoothTheSpeedAndAccumulate) {
  TrackpadGlide glide({0, 0}, 0);
  ASSERT_TRUE(feed(glide, {12, 0}, 0.05));
  glide.takeDisplacement();
  const double before = glide.speed();

  EXPECT_FALSE(feed(glide, {12, 5}, 0.06));
  const double interval = 0.06 - 0.05;
  const double instantaneous = 5 / interval / kPpm;
  const double expected = before + (instantaneous - before) * (1 - std::exp(-interval / 0.012));
  EXPECT_DOUBLE_EQ(glide.speed(), expected);
  EXPECT_LT(before, glide.speed());
  EXPECT_LT(glide.speed(), instantaneous);
  const double g = acceleration().gain(expected);
  EXPECT_EQ(glide.lastGain(), g);
  EXPECT_GE(glide.peakGain(), g);
  EXPECT_DOUBLE_EQ(glide.takeDisplacement().y, 5 * g);
  EXPECT_EQ(glide.fingerTravel(), 17);

  // Without smoothing the speed is the instantaneous one; a repeated time counts as 1 ms.
  TrackpadGlide::Tuning raw = TrackpadGlide::Tuning::standard;
  raw.speedSmoothing = 0;
  EXPECT_FALSE(feed(glide, {15, 9}, 0.06, raw));
  EXPECT_DOUBLE_EQ(glide.speed(), 5 / 0.001 / kPpm);
  EXPECT_EQ(glide.lastPoint(), (Point{15, 9}));
}

TEST(TrackpadGlide, NonFiniteInputChangesNothing) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  TrackpadGlide glide({0, 0}, 0);
  ASSERT_TRUE(feed(glide, {12, 0}, 0.05));
  const TrackpadGlide before = glide;
  EXPECT_FALSE(feed(glide, {nan, 0}, 0.1));
  EXPECT_FALSE(feed(glide, {0, inf}, 0.1));
  EXPECT_FALSE(feed(glide, {20, 0}, nan));
  EXPECT_EQ(glide, before);
}

TEST(GlassDensity, PointsPerMillimetreFromTheScreensPixelDensity) {
  struct Case {
    bool isPad;
    double scale, longEdge, expected;
  };
  const Case cases[] = {
      {true, 2, 2266, 326 / 2.0 / 25.4},   // ≈ 6.417
      {true, 2, 2266.5, 326 / 2.0 / 25.4},
      {true, 2, 2732, 264 / 2.0 / 25.4},   // ≈ 5.197
      {false, 3, 2532, 460 / 3.0 / 25.4},  // ≈ 6.037
      {false, 2, 1334, 326 / 2.0 / 25.4},
      {false, 0.5, 0, 326 / 1.0 / 25.4},   // scale raised to 1
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(GlassDensity::pointsPerMillimetre(c.isPad, c.scale, c.longEdge), c.expected)
        << c.isPad << " " << c.scale << " " << c.longEdge;
  }
  EXPECT_NEAR(GlassDensity::pointsPerMillimetre(true, 2, 2266), 6.417, 1e-3);
  EXPECT_EQ(GlassDensity::visionPointsPerMillimetre, 4.0);
}

}  // namespace
}  // namespace tavrel

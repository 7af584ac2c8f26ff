#include "core/models/trackpad_acceleration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel {
namespace {

using Curve = TrackpadAcceleration::Curve;

const std::vector<Curve>& mac() { return TrackpadAcceleration::macTrackpadCurves(); }

TEST(TrackpadAcceleration, TheTenMacCurvesMatchTheirMeasuredValues) {
  // Seven-decimal values of the 16.16 fixed-point numbers the curves were measured in.
  const double expected[10][6] = {
      {0, 1.0, 0, 0, 7.3999939, 40.0},
      {0.125, 1.0800018, 0.5, 0.0800018, 7.3999939, 30.0},
      {0.5, 1.1600037, 0.6600037, 0.1000061, 7.3999939, 24.0},
      {0.6875, 1.2400055, 0.8300018, 0.1199951, 7.5, 19.0},
      {0.875, 1.3200073, 1.0, 0.1499939, 7.6000061, 18.0},
      {1.0, 1.3999939, 1.1499939, 0.1799927, 7.8000031, 17.0},
      {1.5, 1.4799957, 1.3000031, 0.2200012, 8.0, 16.0},
      {2.0, 1.5599976, 1.4499969, 0.2700043, 8.3000031, 15.0},
      {2.5, 1.6300049, 1.6600037, 0.3300018, 8.6999969, 14.0},
      {3.0, 1.6999969, 1.8800049, 0.3999939, 9.0, 13.0},
  };
  ASSERT_EQ(mac().size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const Curve& c = mac()[i];
    EXPECT_EQ(c.index, TrackpadAcceleration::trackingSpeedStops[i]);
    const double actual[6] = {c.index, c.gainLinear, c.gainParabolic, c.gainCubic, c.tangentSpeedLinear,
                              c.tangentSpeedParabolicRoot};
    for (int f = 0; f < 6; ++f) EXPECT_NEAR(actual[f], expected[i][f], 6e-8) << "field " << f;
    EXPECT_EQ(c.gainQuartic, 0);
  }
}

TEST(TrackpadAcceleration, EveryMacCurveIsContinuousAndRising) {
  for (std::size_t i = 0; i < TrackpadAcceleration::trackingSpeedStops.size(); ++i) {
    const double stop = TrackpadAcceleration::trackingSpeedStops[i];
    SCOPED_TRACE(stop);
    const TrackpadAcceleration a(stop, mac());
    EXPECT_EQ(a.curve(), mac()[i]);
    // The line leaves the polynomial, and the square root leaves the line, with equal value
    // and slope.
    for (double joint : {a.tangent0(), a.tangent1()}) {
      constexpr double h = 1e-6;
      const double left = a.acceleratedSpeed(joint - h);
      const double at = a.acceleratedSpeed(joint);
      const double right = a.acceleratedSpeed(joint + h);
      EXPECT_NEAR(right, at, 1e-4) << joint;
      EXPECT_NEAR((right - at) / h, (at - left) / h, 1e-3) << joint;
    }
    double previous = -1;
    for (double x = 0; x <= 80; x += 0.25) {
      const double y = a.acceleratedSpeed(x);
      EXPECT_GT(y, previous) << x;
      previous = y;
    }
    // Faster fingers are accelerated more (the slowest curve is flat up to 40 inches a second).
    if (stop > 0) {
      EXPECT_LT(a.gain(10), a.gain(100));
      EXPECT_LT(a.gain(100), a.gain(400));
    } else {
      EXPECT_DOUBLE_EQ(a.gain(10), a.gain(400));
    }
  }
}

TEST(TrackpadAcceleration, DefaultTrackingSpeedUsesTheFourthCurveUnblended) {
  const TrackpadAcceleration a(TrackpadAcceleration::defaultTrackingSpeed, mac());
  EXPECT_EQ(a.curve(), mac()[3]);
  EXPECT_EQ(a.tangent0(), 7.5);
  EXPECT_EQ(a.tangent1(), 19.0);
  EXPECT_EQ(a.trackingSpeed(), 0.6875);
}

TEST(TrackpadAcceleration, TrackingSpeedPicksOrBlendsCurves) {
  const Curve& third = mac()[2];
  const Curve& fourth = mac()[3];
  const TrackpadAcceleration between(0.59375, mac());
  const Curve& c = between.curve();
  EXPECT_DOUBLE_EQ(c.index, 0.59375);
  EXPECT_DOUBLE_EQ(c.gainLinear, (third.gainLinear + fourth.gainLinear) / 2);
  EXPECT_DOUBLE_EQ(c.gainParabolic, (third.gainParabolic + fourth.gainParabolic) / 2);
  EXPECT_DOUBLE_EQ(c.gainCubic, (third.gainCubic + fourth.gainCubic) / 2);
  EXPECT_DOUBLE_EQ(c.tangentSpeedLinear, (third.tangentSpeedLinear + fourth.tangentSpeedLinear) / 2);
  EXPECT_DOUBLE_EQ(c.tangentSpeedParabolicRoot, (third.tangentSpeedParabolicRoot + fourth.tangentSpeedParabolicRoot) / 2);

  struct Case {
    double trackingSpeed;
    std::size_t curve;
    double stored;
  };
  const Case cases[] = {
      {5.0, 9, 5.0},
      {-1, 0, 0},
      {0, 0, 0},
      {std::nan(""), 3, 0.6875},
      {std::numeric_limits<double>::infinity(), 3, 0.6875},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.trackingSpeed);
    const TrackpadAcceleration a(k.trackingSpeed, mac());
    EXPECT_EQ(a.curve(), mac()[k.curve]);
    EXPECT_EQ(a.trackingSpeed(), k.stored);
  }
}

TEST(TrackpadAcceleration, WithoutUsableCurvesOutputEqualsInput) {
  const std::vector<Curve> allZero{Curve{0, 0, 0, 0, 0, 7, 20}, Curve{1, 0, 0, 0, 0, 0, 0}};
  for (const std::vector<Curve>& curves : {std::vector<Curve>{}, allZero}) {
    const TrackpadAcceleration a(1.0, curves);
    EXPECT_EQ(a.curve(), (Curve{0, 1, 0, 0, 0, 0, 0}));
    for (double x : {0.001, 1.0, 50.0, 1e9}) {
      EXPECT_DOUBLE_EQ(a.acceleratedSpeed(x), x);
      EXPECT_DOUBLE_EQ(a.gain(x), 0.75);
    }
  }
}

TEST(TrackpadAcceleration, SegmentsFollowWhichTangentSpeedsAreSet) {
  // No linear segment: the square root meets the polynomial at R = 4 in value.
  // P(x) = x + (0.5x)^2, P(4) = 8, P'(4) = 3.
  const TrackpadAcceleration rootOnly(0, std::vector<Curve>{{0, 1, 0.5, 0, 0, 0, 4}});
  EXPECT_EQ(rootOnly.tangent0(), 4);
  EXPECT_EQ(rootOnly.tangent1(), std::numeric_limits<double>::max());
  EXPECT_EQ(rootOnly.m1(), 3);
  EXPECT_EQ(rootOnly.b1(), 64 - 12);
  EXPECT_EQ(rootOnly.acceleratedSpeed(4), 8);
  EXPECT_DOUBLE_EQ(rootOnly.acceleratedSpeed(5), std::sqrt(67.0));

  // Linear segment without a root: the tangent line at L = 2 goes on for ever.
  const TrackpadAcceleration lineOnly(0, std::vector<Curve>{{0, 1, 0.5, 0, 0, 2, 0}});
  EXPECT_EQ(lineOnly.m0(), 2);  // P'(2) = 1 + 2 * 0.25 * 2
  EXPECT_EQ(lineOnly.b0(), 3 - 4);  // P(2) = 3
  EXPECT_EQ(lineOnly.acceleratedSpeed(1000), 2 * 1000 - 1);

  // Neither: the polynomial everywhere.
  const TrackpadAcceleration polynomialOnly(0, std::vector<Curve>{{0, 1, 0.5, 0, 0, 0, 0}});
  EXPECT_EQ(polynomialOnly.acceleratedSpeed(100), 100 + 2500);
}

TEST(TrackpadAcceleration, GainOfStillAndInvalidSpeedsUsesTheSlowestSpeed) {
  const TrackpadAcceleration a(TrackpadAcceleration::defaultTrackingSpeed, mac());
  const double slowest = 1.0 / 65536;
  const double atSlowest = a.acceleratedSpeed(slowest) * 0.75 / slowest;
  for (double v : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-9}) {
    EXPECT_DOUBLE_EQ(a.gain(v), atSlowest) << v;
  }
  EXPECT_DOUBLE_EQ(a.gain(2 * 25.4), a.acceleratedSpeed(2) * 0.75 / 2);

  // A curve whose output turns negative falls back to its linear gain.
  const TrackpadAcceleration falling(0, std::vector<Curve>{{0, 2, 0, -1, 0, 0, 0}});
  EXPECT_EQ(falling.gain(254), 1.5);
}

}  // namespace
}  // namespace tavrel

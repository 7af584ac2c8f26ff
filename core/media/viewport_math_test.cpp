#include "core/media/viewport_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/geometry_printing.h"

namespace tavrel {
namespace {

namespace vm = ViewportMath;

constexpr double kTolerance = 1e-9;

void expectNear(Size actual, Size expected) {
  EXPECT_NEAR(actual.width, expected.width, kTolerance);
  EXPECT_NEAR(actual.height, expected.height, kTolerance);
}

void expectNear(Point actual, Point expected) {
  EXPECT_NEAR(actual.x, expected.x, kTolerance);
  EXPECT_NEAR(actual.y, expected.y, kTolerance);
}

Rect rect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

// --- Peep-hole and capture sizing ---

TEST(ViewportMathSizing, PhysicalPeepHoleIsAsTallAsTheDeviceInRealLife) {
  const Rect display = rect(0, 0, 1728, 1117);
  struct Case {
    double w, h, millimeters, expectedLongEdge;
  };
  const Case cases[] = {
      {320, 568, 300, 147.0 / 300 * 1117},   // a phone: 147 mm
      {390, 844, 300, 200.0 / 300 * 1117},   // long side above 600 points: 200 mm
      {1024, 1366, 300, 200.0 / 300 * 1117},
      {320, 568, 0, 1117 * 0.45},            // physical size unknown
      {320, 568, 1, 1117 * 0.45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " over " << c.millimeters << " mm");
    const auto hole = vm::physicalPhonePeepHole(c.w, c.h, display, c.millimeters, 0.25);
    EXPECT_NEAR(hole.visible.height, c.expectedLongEdge, 1e-9);
    EXPECT_NEAR(hole.visible.width / hole.visible.height, c.w / c.h, 1e-12);
    expectNear(hole.capture, {hole.visible.width * 1.5, hole.visible.height * 1.5});
  }
  EXPECT_NEAR(vm::physicalPhonePeepHole(320, 568, display, 300, 0.25).visible.height, 547.33, 1e-9);
}

TEST(ViewportMathSizing, CaptureThatMustShrinkToTheDisplayShrinksTheVisibleAreaWithIt) {
  // Long edge 200/100 * 500 = 1000 points; the capture (x1.5) is three times too tall.
  const auto hole = vm::physicalPhonePeepHole(1024, 1366, rect(0, 0, 1000, 500), 100, 0.25);
  const double aspect = 1024.0 / 1366.0;
  expectNear(hole.capture, {aspect * 500, 500});
  expectNear(hole.visible, {aspect * 500 / 1.5, 500 / 1.5});
}

TEST(ViewportMathSizing, OrientedPeepHoleKeepsTheClientAspectOnTheLongEdge) {
  expectNear(vm::orientedPeepHole(844, 390, 500), {500, 500 / (844.0 / 390.0)});
  expectNear(vm::orientedPeepHole(390, 844, 500), {500 * 390.0 / 844.0, 500});
  expectNear(vm::orientedPeepHole(5, 0.5, 10), {10, 2});      // height of 1 or less: aspect is the width
  expectNear(vm::orientedPeepHole(100, 100, 0.2), {1, 1});    // long edge at least 1
}

TEST(ViewportMathSizing, OverscanScalingAndClampingToTheDisplay) {
  expectNear(vm::captureSizeByExpandingVisible({400, 300}, 0.25), {600, 450});
  expectNear(vm::visibleSizeInsideCapture({600, 450}, 0.25), {400, 300});
  expectNear(vm::visibleSizeInsideCapture({600, 450}, -0.5), {600, 450});  // k = 0

  expectNear(vm::clampSizeToDisplay({3000, 1000}, rect(0, 0, 1500, 1000)), {1500, 500});
  expectNear(vm::clampSizeToDisplay({300, 200}, rect(0, 0, 1500, 1000)), {300, 200});  // never enlarged
  expectNear(vm::clampSizeToDisplay({3000, 1000}, rect(0, 0, 0, 1000)), {3000, 1000});
  expectNear(vm::clampSizeToDisplay({3000, 1000}, rect(1500, 1000, -1500, -1000)), {1500, 500});  // mirrored

  expectNear(vm::phoneSizedVisiblePoints(0.5, 800), {1, 800});
}

TEST(ViewportMathSizing, CapturePixelsAreEvenAndAtLeastTwo) {
  struct Case {
    Size points;
    double scale;
    vm::PixelSize expected;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{1000.6, 0.4}, 2.0, {2000, 2}},   // 2001.2 -> 2001 -> 2000; 0.8 -> 1 -> 2
      {{1000.75, 500}, 2.0, {2002, 1000}},  // 2001.5 rounds away from zero
      {{1.5, 2}, 2.0, {2, 4}},           // 3 is made even as 2
      {{-40, 0}, 2.0, {2, 2}},
      {{std::nan(""), inf}, 2.0, {2, 2147483646}},  // nothing beyond what the encoder's int holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.points.width << " x " << c.points.height);
    EXPECT_EQ(vm::capturePixels(c.points, c.scale), c.expected);
  }
}

TEST(ViewportMathSizing, NavigatingCaptureGrowsUpToTheDisplayButNeverBelowTheVisibleSize) {
  const Rect display = rect(0, 0, 1000, 200);
  expectNear(vm::captureSize({400, 300}, ViewportNavigationMode::settled, display, 1.5), {400, 300});
  expectNear(vm::captureSize({400, 300}, ViewportNavigationMode::navigating, display, 1.5), {600, 300});
  expectNear(vm::captureSize({400, 300}, ViewportNavigationMode::navigating, display, 0.5), {400, 300});
  expectNear(vm::captureSize({800, 100}, ViewportNavigationMode::navigating, display, 1.5), {1000, 150});
  expectNear(vm::captureSize({0.5, 0}, ViewportNavigationMode::settled, display, 1.5), {1, 1});
}

TEST(ViewportMathSizing, VisibleSizeContainingDisplay) {
  const Rect display = rect(0, 0, 1600, 1000);
  expectNear(vm::visibleSizeContainingDisplay(display, 2), {2000, 1000});
  expectNear(vm::visibleSizeContainingDisplay(display, 1), {1600, 1600});
  expectNear(vm::visibleSizeContainingDisplay(display, 1.6), {1600, 1000});
  expectNear(vm::visibleSizeContainingDisplay(display, 0.005), {1600, 1000});
  expectNear(vm::visibleSizeContainingDisplay(rect(0, 0, 1, 50), 2), {1, 50});
}

TEST(ViewportMathSizing, ClampVisibleSizeKeepsTheRequestBetweenAThirdOfTheDefaultAndTheDisplay) {
  const Size defaultHole{300, 600};  // minimum 100 x 200
  struct Case {
    const char* name;
    Size requested;
    Rect display;
    Size expected;
  };
  const Case cases[] = {
      {"in range", {400, 500}, rect(0, 0, 1600, 1000), {400, 500}},
      {"too small, raised with its aspect", {30, 60}, rect(0, 0, 1600, 1000), {100, 200}},
      {"too large, the display-containing size", {10000, 5000}, rect(0, 0, 1600, 1000), {2000, 1000}},
      {"too short, raised to the minimum height", {400, 100}, rect(0, 0, 1600, 100), {800, 200}},
      {"the display wins over the minimum", {1600, 100}, rect(0, 0, 1600, 100), {1600, 100}},
      {"no size asks for the default", {0, 500}, rect(0, 0, 1600, 1000), defaultHole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(vm::clampVisibleSize(c.requested, defaultHole, c.display), c.expected);
  }
}

// --- Offsets, origins, pans and taps ---

TEST(ViewportMathOffsets, CentringClampingAndCropping) {
  expectNear(vm::centeredLocalOffset({600, 400}, {400, 500}), {100, 0});
  expectNear(vm::clampLocalOffset({-5, 900}, {600, 400}, {400, 300}), {0, 100});
  expectNear(vm::clampLocalOffset({50, 50}, {300, 300}, {400, 300}), {0, 0});

  const Rect crop = vm::textureCropRect({100, 50}, {400, 300}, {600, 400});
  expectNear(crop.origin, {1.0 / 6, 1.0 / 8});
  expectNear(crop.size, {2.0 / 3, 3.0 / 4});
  EXPECT_EQ(vm::textureCropRect({100, 50}, {400, 300}, {0, 400}), rect(0, 0, 1, 1));
}

TEST(ViewportMathOffsets, NeedsRecenterNearTheCaptureEdges) {
  const Size capture{600, 400};
  const Size visible{400, 300};  // slack 100 x 50; margin 0.5 -> 50 x 25
  struct Case {
    Point offset;
    bool expected;
  };
  const Case cases[] = {
      {{100, 50}, false}, {{50, 25}, false}, {{150, 75}, false},  // inside the margins
      {{150.5, 50}, true}, {{49, 50}, true}, {{100, 76}, true}, {{100, 24}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset.x << ", " << c.offset.y);
    EXPECT_EQ(vm::needsRecenter(c.offset, capture, visible, 0.5), c.expected);
  }
  EXPECT_FALSE(vm::needsRecenter({30, 30}, visible, visible, 0.5));  // no slack at all
  // Slack on one axis only: that axis alone decides.
  EXPECT_FALSE(vm::needsRecenter({100, 0}, {600, 300}, visible, 0.5));
  EXPECT_TRUE(vm::needsRecenter({160, 0}, {600, 300}, visible, 0.5));
  EXPECT_FALSE(vm::needsRecenter({0, 0}, {300, 200}, visible, 0.5));  // capture smaller on both axes
}

TEST(ViewportMathOffsets, OriginsAndPanTravel) {
  expectNear(vm::recenteredCaptureOrigin({10, 20}, {150, 50}, {600, 400}, {400, 300}, rect(0, 0, 1, 1)), {60, 20});
  expectNear(vm::captureOriginCenteringVisible({500, 300}, {400, 300}, {600, 400}, rect(0, 0, 1, 1)), {400, 250});
  expectNear(vm::clampCaptureOrigin({-900, 5000}, {600, 400}, rect(0, 0, 1000, 800), 0.1), {-900, 5000});

  EXPECT_EQ(vm::panTravelBounds({400, 300}, rect(100, 50, 1000, 800), 0.1), (vm::TravelBounds{-40, -30, 740, 580}));
  // Larger than the display: the travel still spans 0 and the far end.
  EXPECT_EQ(vm::panTravelBounds({2000, 300}, rect(0, 0, 1000, 800), 0), (vm::TravelBounds{-1000, 0, 0, 500}));
  EXPECT_EQ(vm::panTravelBounds({400, 300}, rect(0, 0, 1000, 800), -1), (vm::TravelBounds{0, 0, 600, 500}));
}

TEST(ViewportMathOffsets, TapMapsThroughTheVisibleAreaToTheMac) {
  const Point origin{100, 200};
  const Point offset{50, 25};
  const Size visible{400, 300};
  const Size client{390, 844};
  expectNear(vm::macPoint({195, 422}, client, origin, offset, visible), {350, 375});
  expectNear(vm::macPoint({0, 0}, client, origin, offset, visible), {150, 225});
  expectNear(vm::macPoint({390, 844}, client, origin, offset, visible), {550, 525});
  expectNear(vm::macPoint({195, 422}, {0, 844}, origin, offset, visible), origin);
}

// --- Points on displays and the relative cursor ---

TEST(ViewportMathDisplays, PointOnDisplayCountsTheLastColumnAndRow) {
  const Rect display = rect(0, 0, 1920, 1080);
  struct Case {
    Point point;
    bool expected;
  };
  const Case cases[] = {
      {{0, 0}, true},      {{1919, 1079}, true},   {{1920, 0}, false},
      {{1919.5, 0}, false}, {{-0.1, 0}, false},    {{0, 1080}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.point.x << ", " << c.point.y);
    EXPECT_EQ(vm::isPointOnDisplay(c.point, display), c.expected);
  }
  EXPECT_TRUE(vm::isPointOnDisplay({0, 0}, rect(1920, 1080, -1920, -1080)));
  EXPECT_FALSE(vm::isPointOnDisplay({0, 0}, rect(0, 0, 1, 100)));
}

TEST(ViewportMathDisplays, ClampingAndInputPointsNearTheEdge) {
  const Rect display = rect(0, 0, 1920, 1080);
  expectNear(vm::clampPointToDisplay({2000, -5}, display), {1919, 0});
  expectNear(vm::clampPointToDisplay({2000, -5}, rect(0, 0, 1, 1)), {2000, -5});

  EXPECT_EQ(vm::inputPointOnDisplay({500, 500}, display, 10), (Point{500, 500}));
  EXPECT_EQ(vm::inputPointOnDisplay({1919.5, 500}, display, 10), (Point{1919.5, 500}));  // contained, kept
  EXPECT_EQ(vm::inputPointOnDisplay({1925, 500}, display, 10), (Point{1919, 500}));
  EXPECT_EQ(vm::inputPointOnDisplay({1925, 1085}, display, 10), (Point{1919, 1079}));  // hypot(6, 6) < 10
  EXPECT_EQ(vm::inputPointOnDisplay({1935, 500}, display, 10), std::nullopt);
  EXPECT_EQ(vm::inputPointOnDisplay({5000, 5000}, rect(0, 0, 1, 1080), 10), (Point{5000, 5000}));
}

TEST(ViewportMathDisplays, RelativeCursorCrossesOntoNeighbouringDisplays) {
  const std::vector<Rect> displays{
      rect(0, 0, 1920, 1080),      // 0
      rect(1920, 0, 1280, 800),    // 1: right of 0
      rect(-1440, 0, 1440, 900),   // 2: left of 0
      rect(0, 1080, 1920, 1080),   // 3: below 0
  };
  struct Case {
    const char* name;
    Point from, delta;
    std::int64_t on;
    vm::CursorStep expected;
  };
  const Case cases[] = {
      {"stays on its display", {100, 100}, {5, -5}, 0, {{105, 95}, 0}},
      {"right edge into the neighbour at its first column", {1915, 100}, {5, 0}, 0, {{1920, 100}, 1}},
      {"into the last pixel's gap lands on the neighbour", {1919, 100}, {0.5, 0}, 0, {{1920, 100}, 1}},
      {"far past the right edge", {1910, 100}, {30, 0}, 0, {{1940, 100}, 1}},
      {"left edge into the display on the left", {5, 100}, {-10, 0}, 0, {{-5, 100}, 2}},
      {"bottom edge into the display below", {100, 1079}, {0, 0.5}, 0, {{100, 1080}, 3}},
      {"no neighbour below display 1: clamped", {2000, 790}, {0, 20}, 1, {{2000, 799}, 1}},
      {"no neighbour right of display 1: clamped", {3190, 100}, {50, 0}, 1, {{3199, 100}, 1}},
      {"unknown display index", {10, 10}, {5, 5}, 7, {{15, 15}, 7}},
      {"negative display index", {10, 10}, {5, 5}, -1, {{15, 15}, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vm::relativeCursorStep(c.from, c.delta, c.on, displays), c.expected);
  }
  EXPECT_EQ(vm::relativeCursorStep({1, 1}, {1, 1}, 0, {}), (vm::CursorStep{{2, 2}, 0}));
}

TEST(ViewportMathDisplays, RelativeCursorSeedPrefersAPointOnTheDisplay) {
  const Rect display = rect(100, 0, 1000, 800);
  const Rect degenerate = rect(0, 0, 1, 800);
  const Point on{200, 200};
  const Point off{-50, 200};
  EXPECT_EQ(vm::relativeCursorSeed(on, Point{300, 300}, display), on);
  EXPECT_EQ(vm::relativeCursorSeed(off, on, display), on);
  EXPECT_EQ(vm::relativeCursorSeed(std::nullopt, on, display), on);
  EXPECT_EQ(vm::relativeCursorSeed(off, off, display), (Point{600, 400}));  // the centre
  EXPECT_EQ(vm::relativeCursorSeed(off, on, degenerate), off);
  EXPECT_EQ(vm::relativeCursorSeed(std::nullopt, on, degenerate), on);
  EXPECT_EQ(vm::relativeCursorSeed(std::nullopt, std::nullopt, degenerate), (Point{0, 0}));
}

// --- Gestures, gains and scrolling ---

TEST(ViewportMathGestures, ThreeFingerSwipes) {
  using G = vm::ThreeFingerGesture;
  struct Case {
    Point translation;
    std::optional<G> expected;
  };
  const Case cases[] = {
      {{-80, 10}, G::spaces},  {{80, 10}, G::spaces},      {{10, -80}, G::missionControl},
      {{10, 80}, G::appExpose}, {{60, 60}, std::nullopt},   {{40, 10}, std::nullopt},
      {{50, 0}, G::spaces},    {{0, -50}, G::missionControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.translation.x << ", " << c.translation.y);
    EXPECT_EQ(vm::threeFingerGesture(c.translation, 50), c.expected);
  }
}

TEST(ViewportMathGestures, HardwareTrackpadGainFallsFromTwoPointOneToOne) {
  EXPECT_EQ(vm::hardwareTrackpadGain(0), 2.1);
  EXPECT_EQ(vm::hardwareTrackpadGain(110), 2.1);
  EXPECT_EQ(vm::hardwareTrackpadGain(320), 1.0);
  EXPECT_EQ(vm::hardwareTrackpadGain(5000), 1.0);
  EXPECT_NEAR(vm::hardwareTrackpadGain(215), 2.1 * std::pow(215.0 / 110, -0.6948015685902822), 1e-15);
  // The curve meets both flat ends without a jump.
  EXPECT_NEAR(vm::hardwareTrackpadGain(110.0001), 2.1, 1e-5);
  EXPECT_NEAR(vm::hardwareTrackpadGain(319.9999), 1.0, 1e-5);
  EXPECT_GT(vm::hardwareTrackpadGain(200), vm::hardwareTrackpadGain(250));
}

TEST(ViewportMathGestures, HardwareWheelGainIsASmoothStepFromThreeToFour) {
  EXPECT_EQ(vm::hardwareWheelGain(0), 3.0);
  EXPECT_EQ(vm::hardwareWheelGain(70), 3.0);
  EXPECT_EQ(vm::hardwareWheelGain(635), 3.5);
  EXPECT_EQ(vm::hardwareWheelGain(1200), 4.0);
  EXPECT_EQ(vm::hardwareWheelGain(9000), 4.0);
  for (double x : {10.0, 100.0, 400.0}) {
    EXPECT_NEAR(vm::hardwareWheelGain(70 + x) - 3, 4 - vm::hardwareWheelGain(1200 - x), 1e-12) << x;
  }
}

TEST(ViewportMathGestures, FittingZoomingAndScrollOffsets) {
  const Rect fitted = vm::aspectFitRect({1920, 1080}, {390, 844});
  expectNear(fitted.size, {390, 219.375});
  expectNear(fitted.origin, {0, 312.3125});
  EXPECT_EQ(vm::aspectFitRect({1, 1080}, {390, 844}), rect(0, 0, 390, 844));

  EXPECT_DOUBLE_EQ(vm::scrollZoomScale({390, 844}, {1920, 1080}), 0.203125);
  EXPECT_EQ(vm::scrollZoomScale({390, 844}, {1920, 0.5}), 1.0);

  EXPECT_EQ(vm::visibleMacRect({100, 50}, 0.5, {390, 844}), rect(200, 100, 780, 1688));
  EXPECT_EQ(vm::scrollContentOffset({200, 100}, 0.5), (Point{100, 50}));
  // A zoom of 0 (or below) is taken as 0.0001 rather than dividing by zero.
  expectNear(vm::visibleMacRect({1, 2}, 0, {3, 4}).size, {30000, 40000});
  expectNear(vm::visibleMacRect({1, 2}, 0, {3, 4}).origin, {10000, 20000});
  expectNear(vm::scrollContentOffset({10000, 20000}, -1), {1, 2});
}

}  // namespace
}  // namespace tavrel

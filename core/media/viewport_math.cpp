#include "core/media/viewport_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::ViewportMath {
namespace {

// Rectangles in standardised form: a negative extent mirrors the rectangle.
double minX(const Rect& r) { return std::min(r.origin.x, r.origin.x + r.size.width); }
double maxX(const Rect& r) { return std::max(r.origin.x, r.origin.x + r.size.width); }
double minY(const Rect& r) { return std::min(r.origin.y, r.origin.y + r.size.height); }
double maxY(const Rect& r) { return std::max(r.origin.y, r.origin.y + r.size.height); }
double width(const Rect& r) { return std::abs(r.size.width); }
double height(const Rect& r) { return std::abs(r.size.height); }

bool contains(const Rect& r, Point p) { return minX(r) <= p.x && p.x < maxX(r) && minY(r) <= p.y && p.y < maxY(r); }

bool hasArea(const Rect& r) { return width(r) > 1 && height(r) > 1; }

Size scaled(Size s, double f) { return {s.width * f, s.height * f}; }

double overscanFactor(double overscanPerSide) { return 2 * overscanPerSide + 1; }

// Nearest integer, halves away from zero, then down to an even number; tiny sides become 2.
// Out-of-range and NaN products are kept inside what an int32 holds.
std::int32_t evenPixels(double points, double scale) {
  const double n = std::round(points * scale);
  if (!(n >= 3)) return 2;
  constexpr double largestEven = std::numeric_limits<std::int32_t>::max() - 1;
  if (n >= largestEven) return static_cast<std::int32_t>(largestEven);
  return static_cast<std::int32_t>(n) & ~std::int32_t{1};
}

}  // namespace

Size orientedPeepHole(double pointsWidth, double pointsHeight, double longEdgePoints) {
  const double aspect = pointsHeight > 1 ? std::max(pointsWidth, 1.0) / pointsHeight : std::max(pointsWidth, 1.0);
  const double edge = std::max(longEdgePoints, 1.0);
  if (pointsWidth >= pointsHeight) return {edge, edge / aspect};
  return {aspect * edge, edge};
}

PeepHole physicalPhonePeepHole(double pointsWidth, double pointsHeight, Rect displayBounds,
                               double displayHeightMillimeters, double overscanPerSide) {
  const double displayHeight = height(displayBounds);
  double longEdge = displayHeight * 0.45;  // physical size unknown
  if (displayHeightMillimeters > 1.0) {
    // Tablets are taken as 200 mm along their long edge, phones as 147 mm.
    const double deviceMillimeters = std::max(pointsWidth, pointsHeight) > 600 ? 200.0 : 147.0;
    longEdge = (deviceMillimeters / displayHeightMillimeters) * displayHeight;
  }
  const Size visible = orientedPeepHole(pointsWidth, pointsHeight, longEdge);
  const double k = overscanFactor(overscanPerSide);
  const Size capture = clampSizeToDisplay(scaled(visible, k), displayBounds);
  return {k > 0 ? scaled(capture, 1 / k) : capture, capture};
}

Size captureSizeByExpandingVisible(Size visible, double overscanPerSide) {
  return scaled(visible, overscanFactor(overscanPerSide));
}

Size visibleSizeInsideCapture(Size capture, double overscanPerSide) {
  const double k = overscanFactor(overscanPerSide);
  return k > 0 ? Size{capture.width / k, capture.height / k} : capture;
}

Size clampSizeToDisplay(Size size, Rect displayBounds) {
  const double w = width(displayBounds);
  const double h = height(displayBounds);
  if (!(size.width > 0 && size.height > 0 && w > 0 && h > 0)) return size;
  return scaled(size, std::min({h / size.height, w / size.width, 1.0}));
}

Size phoneSizedVisiblePoints(double pointsWidth, double pointsHeight) {
  return {std::max(pointsWidth, 1.0), std::max(pointsHeight, 1.0)};
}

PixelSize capturePixels(Size captureSizePoints, double macBackingScale) {
  return {evenPixels(captureSizePoints.width, macBackingScale), evenPixels(captureSizePoints.height, macBackingScale)};
}

Size captureSize(Size forVisible, ViewportNavigationMode mode, Rect displayBounds, double navigatingScale) {
  const Size visible{std::max(forVisible.width, 1.0), std::max(forVisible.height, 1.0)};
  if (mode != ViewportNavigationMode::navigating) return visible;
  const double grow = std::max(navigatingScale, 1.0);
  return {std::min(std::max(visible.width, width(displayBounds)), grow * visible.width),
          std::min(std::max(visible.height, height(displayBounds)), grow * visible.height)};
}

Size visibleSizeContainingDisplay(Rect displayBounds, double aspect) {
  const double w = width(displayBounds);
  const double h = height(displayBounds);
  if (!(aspect > 0.01 && w > 1 && h > 1)) return {w, h};
  if (h <= w / aspect + 0.5) return {w, w / aspect};
  return {aspect * h, h};
}

Size clampVisibleSize(Size requested, Size defaultPeepHole, Rect displayBounds) {
  if (!(requested.width > 0 && requested.height > 0)) return defaultPeepHole;
  const double aspect = requested.width / requested.height;
  const Size largest = visibleSizeContainingDisplay(displayBounds, aspect);
  const double minW = defaultPeepHole.width * 0.3333333333333333;
  const double minH = defaultPeepHole.height * 0.3333333333333333;

  const double w = std::min(std::max(requested.width, minW), largest.width);
  double h = std::min(largest.height, w / aspect);
  double x = w / aspect <= largest.height ? w : aspect * largest.height;
  if (minH > h) {
    x = aspect * minH;
    h = minH;
    if (x > largest.width) {
      x = largest.width;
      h = largest.width / aspect;
    }
  }
  if (minW > x) {
    h = minW / aspect;
    x = minW;
    if (h > largest.height) {
      x = aspect * largest.height;
      h = largest.height;
    }
  }
  return {x, h};
}

Point centeredLocalOffset(Size captureSize, Size visibleSize) {
  return {std::max((captureSize.width - visibleSize.width) / 2, 0.0),
          std::max((captureSize.height - visibleSize.height) / 2, 0.0)};
}

Point clampLocalOffset(Point offset, Size captureSize, Size visibleSize) {
  const double maxX = std::max(captureSize.width - visibleSize.width, 0.0);
  const double maxY = std::max(captureSize.height - visibleSize.height, 0.0);
  return {std::min(std::max(offset.x, 0.0), maxX), std::min(std::max(offset.y, 0.0), maxY)};
}

Rect textureCropRect(Point localOffsetPoints, Size visibleSizePoints, Size captureSizePoints) {
  const Size c = captureSizePoints;
  if (!(c.width > 0 && c.height > 0)) return {{0, 0}, {1, 1}};
  return {{localOffsetPoints.x / c.width, localOffsetPoints.y / c.height},
          {visibleSizePoints.width / c.width, visibleSizePoints.height / c.height}};
}

bool needsRecenter(Point localOffset, Size captureSize, Size visibleSize, double marginFraction) {
  const double sx = std::max((captureSize.width - visibleSize.width) / 2, 0.0);
  double sy = (captureSize.height - visibleSize.height) / 2;
  if (sy >= 0) {
    if (sy == 0 && sx == 0) return false;
  } else {
    if (!(sx > 0)) return false;
    sy = 0;
  }
  const Point p = localOffset;
  const double m = marginFraction;
  return p.x > captureSize.width - visibleSize.width - sx * m || p.x < sx * m ||
         p.y > captureSize.height - visibleSize.height - sy * m || p.y < sy * m;
}

Point recenteredCaptureOrigin(Point currentCaptureOrigin, Point localOffset, Size captureSize, Size visibleSize,
                              Rect /*displayBounds*/) {
  return {currentCaptureOrigin.x + localOffset.x - (captureSize.width - visibleSize.width) / 2,
          currentCaptureOrigin.y + localOffset.y - (captureSize.height - visibleSize.height) / 2};
}

Point captureOriginCenteringVisible(Point visibleOrigin, Size visibleSize, Size captureSize, Rect /*displayBounds*/) {
  return {visibleOrigin.x - (captureSize.width - visibleSize.width) / 2,
          visibleOrigin.y - (captureSize.height - visibleSize.height) / 2};
}

TravelBounds panTravelBounds(Size size, Rect displayBounds, double overshootFraction) {
  const double ox = std::max(overshootFraction * size.width, 0.0);
  const double oy = std::max(overshootFraction * size.height, 0.0);
  const double dx = maxX(displayBounds);
  const double dy = maxY(displayBounds);
  return {std::min(dx - size.width - ox, -ox), std::min(dy - size.height - oy, -oy),
          std::max(dx - size.width + ox, ox), std::max(dy - size.height + oy, oy)};
}

Point clampCaptureOrigin(Point origin, Size /*captureSize*/, Rect /*displayBounds*/, double /*overshootFraction*/) {
  return origin;
}

Point macPoint(Point tapInClientPoints, Size clientSize, Point captureOrigin, Point localOffset, Size visibleSize) {
  if (!(clientSize.width > 0 && clientSize.height > 0)) return captureOrigin;
  return {captureOrigin.x + localOffset.x + tapInClientPoints.x / clientSize.width * visibleSize.width,
          captureOrigin.y + localOffset.y + tapInClientPoints.y / clientSize.height * visibleSize.height};
}

bool isPointOnDisplay(Point point, Rect displayBounds) {
  const Rect& r = displayBounds;
  return hasArea(r) && minX(r) <= point.x && point.x <= maxX(r) - 1 && minY(r) <= point.y && point.y <= maxY(r) - 1;
}

Point clampPointToDisplay(Point point, Rect displayBounds) {
  const Rect& r = displayBounds;
  if (!hasArea(r)) return point;
  return {std::min(std::max(point.x, minX(r)), maxX(r) - 1), std::min(std::max(point.y, minY(r)), maxY(r) - 1)};
}

std::optional<Point> inputPointOnDisplay(Point point, Rect displayBounds, double outerMargin) {
  if (!hasArea(displayBounds) || contains(displayBounds, point)) return point;
  const Point clamped = clampPointToDisplay(point, displayBounds);
  if (std::hypot(point.x - clamped.x, point.y - clamped.y) <= outerMargin) return clamped;
  return std::nullopt;
}

CursorStep relativeCursorStep(Point from, Point delta, std::int64_t on, std::span<const Rect> displays) {
  const Point q{from.x + delta.x, from.y + delta.y};
  if (on < 0 || static_cast<std::uint64_t>(on) >= displays.size()) return {q, on};
  const Rect& current = displays[static_cast<std::size_t>(on)];
  if (isPointOnDisplay(q, current)) return {q, on};

  // Past the right or bottom edge the probe lands on the first column or row of a neighbour
  // that starts there; past the left or top edge q itself is already outside.
  const Point probe{q.x > maxX(current) - 1 ? std::max(q.x, maxX(current)) : q.x,
                    q.y > maxY(current) - 1 ? std::max(q.y, maxY(current)) : q.y};
  for (std::size_t index = 0; index < displays.size(); ++index) {
    if (index == static_cast<std::size_t>(on) || !contains(displays[index], probe)) continue;
    return {clampPointToDisplay(probe, displays[index]), static_cast<std::int64_t>(index)};
  }
  return {clampPointToDisplay(q, current), on};
}

Point relativeCursorSeed(std::optional<Point> proposed, std::optional<Point> fallback, Rect displayBounds) {
  if (proposed && isPointOnDisplay(*proposed, displayBounds)) return *proposed;
  if (fallback && isPointOnDisplay(*fallback, displayBounds)) return *fallback;
  if (hasArea(displayBounds)) {
    return {(minX(displayBounds) + maxX(displayBounds)) / 2, (minY(displayBounds) + maxY(displayBounds)) / 2};
  }
  if (proposed) return *proposed;
  if (fallback) return *fallback;
  return {0, 0};
}

std::optional<ThreeFingerGesture> threeFingerGesture(Point translation, double minimumDistance) {
  const double ax = std::abs(translation.x);
  const double ay = std::abs(translation.y);
  if (ax >= minimumDistance && ax > ay) return ThreeFingerGesture::spaces;
  if (ay >= minimumDistance && ax < ay) {
    return translation.y < 0 ? ThreeFingerGesture::missionControl : ThreeFingerGesture::appExpose;
  }
  return std::nullopt;
}

double hardwareTrackpadGain(double speedPointsPerSecond) {
  const double s = speedPointsPerSecond;
  if (s <= 110) return 2.1;
  if (s >= 320) return 1.0;
  // The exponent makes the curve meet 1.0 at 320 points per second.
  return 2.1 * std::pow(s / 110, -0.6948015685902822);
}

double hardwareWheelGain(double speedPointsPerSecond) {
  const double s = speedPointsPerSecond;
  if (s <= 70) return 3.0;
  if (s >= 1200) return 4.0;
  const double u = (s - 70) / 1130;
  return 3 + u * u * (3 - 2 * u);
}

Rect aspectFitRect(Size content, Size bounds) {
  const Size& c = content;
  const Size& b = bounds;
  if (!(c.width > 1 && c.height > 1 && b.width > 1 && b.height > 1)) return {{0, 0}, {b.width, b.height}};
  const double f = std::min(b.height / c.height, b.width / c.width);
  const Size fitted = scaled(c, f);
  return {{(b.width - fitted.width) / 2, (b.height - fitted.height) / 2}, fitted};
}

double scrollZoomScale(Size boundsSize, Size visibleMacSize) {
  const Size& b = boundsSize;
  const Size& v = visibleMacSize;
  if (!(b.width > 1 && b.height > 1 && v.width > 1 && v.height > 1)) return 1.0;
  return std::min(b.height / v.height, b.width / v.width);
}

Rect visibleMacRect(Point contentOffset, double zoomScale, Size boundsSize) {
  const double z = std::max(zoomScale, 0.0001);
  return {{contentOffset.x / z, contentOffset.y / z}, {boundsSize.width / z, boundsSize.height / z}};
}

Point scrollContentOffset(Point macOrigin, double zoomScale) {
  const double z = std::max(zoomScale, 0.0001);
  return {macOrigin.x * z, macOrigin.y * z};
}

}  // namespace tavrel::ViewportMath

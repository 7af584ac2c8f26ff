#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"

namespace tavrel {

// Geometry shared by everything that maps between a client's screen and the Mac's displays.
//
// In peep mode a client shows a phone-sized window (the visible area) onto a display. The host
// captures a larger area around it (visible plus `overscanPerSide` of the visible size on each
// side, so k = 2 * overscanPerSide + 1 times the visible size) so that small pans need no new
// capture; the client places the visible area inside the capture by a local offset.
//
// Everything is in points in global display coordinates (y grows downwards). A display is given
// as its rectangle; rectangles are read in standardised form (a negative extent mirrors), and a
// rectangle contains a point when min <= p < max on both axes. All functions are pure, never
// fail and may be called from any thread.
namespace ViewportMath {

enum class ThreeFingerGesture { spaces, missionControl, appExpose };

struct PeepHole {
  Size visible;
  Size capture;
  bool operator==(const PeepHole&) const = default;
};

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct TravelBounds {
  double minX = 0;
  double minY = 0;
  double maxX = 0;
  double maxY = 0;
  bool operator==(const TravelBounds&) const = default;
};

struct CursorStep {
  Point point;
  std::int64_t display = 0;
  bool operator==(const CursorStep&) const = default;
};

// --- Sizing of the peep-hole and the capture ---

// The client's aspect with its long edge set to `longEdgePoints` (at least 1).
Size orientedPeepHole(double pointsWidth, double pointsHeight, double longEdgePoints);
// A visible area as tall on the display as the client device is in real life, and the capture
// around it; a capture that must shrink to fit the display shrinks the visible area with it.
PeepHole physicalPhonePeepHole(double pointsWidth, double pointsHeight, Rect displayBounds,
                               double displayHeightMillimeters, double overscanPerSide);
Size captureSizeByExpandingVisible(Size visible, double overscanPerSide);
Size visibleSizeInsideCapture(Size capture, double overscanPerSide);
// Shrunk to fit the display with its aspect kept, never enlarged.
Size clampSizeToDisplay(Size size, Rect displayBounds);
Size phoneSizedVisiblePoints(double pointsWidth, double pointsHeight);
// Even pixel sizes of at least 2 on each side, as the encoder needs.
PixelSize capturePixels(Size captureSizePoints, double macBackingScale);
Size captureSize(Size forVisible, ViewportNavigationMode mode, Rect displayBounds, double navigatingScale);
// The smallest size of aspect `aspect` (width over height) that contains the display.
Size visibleSizeContainingDisplay(Rect displayBounds, double aspect);
// Keeps a requested visible size between a third of the default peep-hole and the
// display-containing size, with the request's aspect where it can.
Size clampVisibleSize(Size requested, Size defaultPeepHole, Rect displayBounds);

// --- Offsets, origins and pans (the local offset is the visible area's place in the capture) ---

Point centeredLocalOffset(Size captureSize, Size visibleSize);
Point clampLocalOffset(Point offset, Size captureSize, Size visibleSize);
// The visible area as a fraction of the capture, for cropping the decoded texture.
Rect textureCropRect(Point localOffsetPoints, Size visibleSizePoints, Size captureSizePoints);
bool needsRecenter(Point localOffset, Size captureSize, Size visibleSize, double marginFraction);
Point recenteredCaptureOrigin(Point currentCaptureOrigin, Point localOffset, Size captureSize, Size visibleSize,
                              Rect displayBounds);
Point captureOriginCenteringVisible(Point visibleOrigin, Size visibleSize, Size captureSize, Rect displayBounds);
TravelBounds panTravelBounds(Size size, Rect displayBounds, double overshootFraction);
// Capture origins are free to travel past the display (the pan bounds allow overshoot), so
// the origin is kept as it is.
Point clampCaptureOrigin(Point origin, Size captureSize, Rect displayBounds, double overshootFraction);
// Maps a tap on the client's screen to the Mac point under it.
Point macPoint(Point tapInClientPoints, Size clientSize, Point captureOrigin, Point localOffset, Size visibleSize);

// --- Points on displays and the relative cursor ---

// The last pixel column and row count as on the display.
bool isPointOnDisplay(Point point, Rect displayBounds);
Point clampPointToDisplay(Point point, Rect displayBounds);
// A point just outside the display (within `outerMargin`) is pulled onto its edge; one farther
// out gives nothing.
std::optional<Point> inputPointOnDisplay(Point point, Rect displayBounds, double outerMargin);
// Moves a relatively driven cursor by `delta`, letting it cross onto a neighbouring display.
CursorStep relativeCursorStep(Point from, Point delta, std::int64_t on, std::span<const Rect> displays);
Point relativeCursorSeed(std::optional<Point> proposed, std::optional<Point> fallback, Rect displayBounds);

// --- Gestures, gains and scrolling ---

std::optional<ThreeFingerGesture> threeFingerGesture(Point translation, double minimumDistance);
double hardwareTrackpadGain(double speedPointsPerSecond);
double hardwareWheelGain(double speedPointsPerSecond);
// `content` scaled to fit inside `bounds`, centred; in the bounds' own coordinates.
Rect aspectFitRect(Size content, Size bounds);
double scrollZoomScale(Size boundsSize, Size visibleMacSize);
Rect visibleMacRect(Point contentOffset, double zoomScale, Size boundsSize);
Point scrollContentOffset(Point macOrigin, double zoomScale);

}  // namespace ViewportMath
}  // namespace tavrel

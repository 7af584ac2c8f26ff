#pragma once

#include <array>
#include <span>
#include <vector>

namespace tavrel {

// A parametric pointer-acceleration curve chosen by a tracking speed, turning a finger speed
// on the client's glass into a gain for the Mac cursor, the way the Mac's own trackpad does.
//
// The curve is a polynomial up to `tangent0`, then (optionally) its tangent line up to
// `tangent1`, then (optionally) a square root that meets the line with the same slope.
class TrackpadAcceleration {
 public:
  struct Curve {
    double index = 0;  // the tracking speed at which this curve applies
    double gainLinear = 0;
    double gainParabolic = 0;
    double gainCubic = 0;
    double gainQuartic = 0;
    // Finger speeds (inches per second) where the linear and the square-root segments begin;
    // 0 means no such segment.
    double tangentSpeedLinear = 0;
    double tangentSpeedParabolicRoot = 0;
    bool operator==(const Curve&) const = default;
  };

  static constexpr double defaultTrackingSpeed = 0.6875;
  static constexpr double referencePanelPointsPerInch = 128.0;
  static constexpr std::array<double, 10> trackingSpeedStops{0, 0.125, 0.5, 0.6875, 0.875, 1.0, 1.5, 2.0, 2.5, 3.0};
  // The Mac trackpad's ten curves, one per tracking-speed stop, in ascending order.
  static const std::vector<Curve>& macTrackpadCurves();

  // `curves` is expected in ascending `index` order; curves with no gain at all are ignored,
  // and with none left the output speed equals the input. A tracking speed between two curves
  // blends them linearly.
  TrackpadAcceleration(double trackingSpeed, std::span<const Curve> curves);

  double acceleratedSpeed(double inchesPerSecond) const;
  // The factor by which finger displacement is multiplied; always finite and positive for a
  // curve with a positive linear gain.
  double gain(double fingerSpeedMillimetresPerSecond) const;

  const Curve& curve() const { return curve_; }
  double trackingSpeed() const { return trackingSpeed_; }
  double tangent0() const { return tangent0_; }
  double tangent1() const { return tangent1_; }
  double m0() const { return m0_; }
  double b0() const { return b0_; }
  double m1() const { return m1_; }
  double b1() const { return b1_; }

  bool operator==(const TrackpadAcceleration&) const = default;

 private:
  double polynomial(double x) const;
  double polynomialSlope(double x) const;

  Curve curve_;
  double trackingSpeed_ = defaultTrackingSpeed;
  double tangent0_ = 0;
  double tangent1_ = 0;
  double m0_ = 0;
  double b0_ = 0;
  double m1_ = 0;
  double b1_ = 0;
};

}  // namespace tavrel

#include "core/models/trackpad_acceleration.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kMillimetresPerInch = 25.4;
constexpr double kSlowestSpeed = 1.0 / 65536;  // inches per second
// The share of the curve's output speed that becomes cursor motion on the client's glass.
constexpr double kOutputScale = 0.75;

// The curves are given in the 16.16 fixed point they were measured in.
constexpr double fixed(double numerator) { return numerator / 65536; }

TrackpadAcceleration::Curve fixedCurve(double index, double linear, double parabolic, double cubic,
                                       double tangentLinear, double tangentRoot) {
  return {fixed(index), fixed(linear), fixed(parabolic), fixed(cubic), 0, fixed(tangentLinear), fixed(tangentRoot)};
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

TrackpadAcceleration::Curve blend(const TrackpadAcceleration::Curve& a, const TrackpadAcceleration::Curve& b,
                                  double t) {
  return {lerp(a.index, b.index, t),
          lerp(a.gainLinear, b.gainLinear, t),
          lerp(a.gainParabolic, b.gainParabolic, t),
          lerp(a.gainCubic, b.gainCubic, t),
          lerp(a.gainQuartic, b.gainQuartic, t),
          lerp(a.tangentSpeedLinear, b.tangentSpeedLinear, t),
          lerp(a.tangentSpeedParabolicRoot, b.tangentSpeedParabolicRoot, t)};
}

bool hasGain(const TrackpadAcceleration::Curve& c) {
  return c.gainLinear != 0 || c.gainParabolic != 0 || c.gainCubic != 0 || c.gainQuartic != 0;
}

}  // namespace

const std::vector<TrackpadAcceleration::Curve>& TrackpadAcceleration::macTrackpadCurves() {
  static const std::vector<Curve> curves{
      fixedCurve(0, 65536, 0, 0, 484966, 2621440),
      fixedCurve(8192, 70779, 32768, 5243, 484966, 1966080),
      fixedCurve(32768, 76022, 43254, 6554, 484966, 1572864),
      fixedCurve(45056, 81265, 54395, 7864, 491520, 1245184),
      fixedCurve(57344, 86508, 65536, 9830, 498074, 1179648),
      fixedCurve(65536, 91750, 75366, 11796, 511181, 1114112),
      fixedCurve(98304, 96993, 85197, 14418, 524288, 1048576),
      fixedCurve(131072, 102236, 95027, 17695, 543949, 983040),
      fixedCurve(163840, 106824, 108790, 21627, 570163, 917504),
      fixedCurve(196608, 111411, 123208, 26214, 589824, 851968),
  };
  return curves;
}

TrackpadAcceleration::TrackpadAcceleration(double trackingSpeed, std::span<const Curve> curves) {
  std::vector<Curve> usable;
  for (const Curve& c : curves) {
    if (hasGain(c)) usable.push_back(c);
  }
  if (!std::isfinite(trackingSpeed)) {
    trackingSpeed_ = defaultTrackingSpeed;
  } else {
    trackingSpeed_ = trackingSpeed > 0 ? trackingSpeed : 0;
  }

  if (usable.empty()) {
    curve_ = Curve{0, 1, 0, 0, 0, 0, 0};
    tangent0_ = tangent1_ = kLargest;
    return;
  }

  std::size_t i = 0;
  for (std::size_t k = 0; k < usable.size(); ++k) {
    if (usable[k].index <= trackingSpeed_) i = k;
  }
  if (trackingSpeed_ > usable[i].index && i + 1 < usable.size()) {
    const double t = (trackingSpeed_ - usable[i].index) / (usable[i + 1].index - usable[i].index);
    curve_ = blend(usable[i], usable[i + 1], t);
  } else {
    curve_ = usable[i];
  }

  const double linearAt = curve_.tangentSpeedLinear;
  const double rootAt = curve_.tangentSpeedParabolicRoot;
  if (linearAt != 0) {
    tangent0_ = linearAt;
    m0_ = polynomialSlope(linearAt);
    b0_ = polynomial(linearAt) - m0_ * linearAt;
    if (rootAt != 0) {
      // The square root meets the line at rootAt with the line's value and slope.
      const double v = m0_ * rootAt + b0_;
      tangent1_ = rootAt;
      m1_ = 2 * v * m0_;
      b1_ = v * v - rootAt * m1_;
    } else {
      tangent1_ = kLargest;
    }
  } else if (rootAt != 0) {
    // Without a linear segment the root meets the polynomial in value only; its slope there
    // is P'(R) / (2 P(R)), which is the measured curve's shape.
    tangent0_ = rootAt;
    tangent1_ = kLargest;
    m1_ = polynomialSlope(rootAt);
    b1_ = polynomial(rootAt) * polynomial(rootAt) - rootAt * polynomialSlope(rootAt);
  } else {
    tangent0_ = tangent1_ = kLargest;
  }
}

double TrackpadAcceleration::polynomial(double x) const {
  const double p = curve_.gainParabolic * x;
  const double c = curve_.gainCubic * x;
  const double q = curve_.gainQuartic * x;
  return curve_.gainLinear * x + p * p + c * c * c + q * q * q * q;
}

double TrackpadAcceleration::polynomialSlope(double x) const {
  const double gp = curve_.gainParabolic;
  const double gc = curve_.gainCubic;
  const double gq = curve_.gainQuartic;
  return curve_.gainLinear + 2 * gp * gp * x + 3 * gc * gc * gc * x * x + 4 * gq * gq * gq * gq * x * x * x;
}

double TrackpadAcceleration::acceleratedSpeed(double inchesPerSecond) const {
  const double x = inchesPerSecond;
  if (x <= tangent0_) return polynomial(x);
  if (x <= tangent1_ && tangent0_ == curve_.tangentSpeedLinear) return m0_ * x + b0_;
  return std::sqrt(m1_ * x + b1_);
}

double TrackpadAcceleration::gain(double fingerSpeedMillimetresPerSecond) const {
  const double v = fingerSpeedMillimetresPerSecond;
  const double s = std::isfinite(v) && v > 0 ? std::max(v / kMillimetresPerInch, kSlowestSpeed) : kSlowestSpeed;
  const double g = acceleratedSpeed(s) * kOutputScale / s;
  if (std::isfinite(g) && g > 0) return g;
  return curve_.gainLinear * kOutputScale;
}

}  // namespace tavrel

#include "core/models/trackpad_glide.h"

#include <algorithm>
#include <cmath>

namespace tavrel {
namespace {

constexpr double kShortestInterval = 0.001;  // seconds; keeps speeds finite
constexpr double kMillimetresPerInch = 25.4;

double length(Point p) { return std::hypot(p.x, p.y); }
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

}  // namespace

double GlassDensity::pointsPerMillimetre(bool isPad, double nativeScale, double nativeLongEdgePixels) {
  const double scale = std::max(nativeScale, 1.0);
  double pixelsPerInch;
  if (isPad) {
    pixelsPerInch = std::abs(nativeLongEdgePixels - 2266) < 1 ? 326 : 264;
  } else {
    pixelsPerInch = nativeScale >= 3 ? 460 : 326;
  }
  return pixelsPerInch / scale / kMillimetresPerInch;
}

std::string_view TrackpadGlide::rawValue(Commit commit) {
  return commit == Commit::distance ? "distance" : "settled";
}

std::optional<TrackpadGlide::Commit> TrackpadGlide::commitFromRawValue(std::string_view raw) {
  if (raw == "distance") return Commit::distance;
  if (raw == "settled") return Commit::settled;
  return std::nullopt;
}

TrackpadGlide::TrackpadGlide(Point at, double time) : origin_(at), startTime_(time), lastPoint_(at), lastTime_(time) {}

bool TrackpadGlide::move(Point to, double time, const Tuning& tuning, const TrackpadAcceleration& acceleration,
                         double pointsPerMillimetre) {
  if (!std::isfinite(to.x) || !std::isfinite(to.y) || !std::isfinite(time)) return false;
  ++sampleCount_;
  const double ppm = std::max(pointsPerMillimetre, 0.01);

  if (!commit_) {
    const double fromOrigin = length(minus(to, origin_));
    const double elapsed = time - startTime_;
    const auto commitNow = [&](Commit how) {
      commit_ = how;
      speed_ = fromOrigin / std::max(kShortestInterval, elapsed) / ppm;
      apply(minus(to, origin_), acceleration);
      return true;
    };
    if (fromOrigin >= tuning.commitSlop) {
      lastPoint_ = to;
      lastTime_ = time;
      return commitNow(elapsed < tuning.jitterWindow ? Commit::distance : Commit::settled);
    }
    if (elapsed >= tuning.jitterWindow) {
      // After the jitter window a finger that rests and then moves on deliberately commits,
      // measured from where it was when the window closed.
      const Point anchor = settledAnchor_.value_or(lastPoint_);
      settledAnchor_ = anchor;
      lastPoint_ = to;
      lastTime_ = time;
      if (length(minus(to, anchor)) < tuning.settledSlop) return false;
      return commitNow(Commit::settled);
    }
    lastPoint_ = to;
    lastTime_ = time;
    return false;
  }

  const Point step = minus(to, lastPoint_);
  const double interval = std::max(kShortestInterval, time - lastTime_);
  lastPoint_ = to;
  lastTime_ = time;
  const double instantaneous = length(step) / interval / ppm;
  const double weight = tuning.speedSmoothing > 0 ? 1 - std::exp(-interval / tuning.speedSmoothing) : 1;
  speed_ += (instantaneous - speed_) * weight;
  apply(step, acceleration);
  return false;
}

void TrackpadGlide::apply(Point displacement, const TrackpadAcceleration& acceleration) {
  const double g = acceleration.gain(speed_);
  lastGain_ = g;
  peakGain_ = std::max(peakGain_, g);
  pending_ = {pending_.x + g * displacement.x, pending_.y + g * displacement.y};
  fingerTravel_ += length(displacement);
  cursorTravel_ += length({g * displacement.x, g * displacement.y});
}

Point TrackpadGlide::takeDisplacement() {
  const Point taken = pending_;
  pending_ = {0, 0};
  return taken;
}

}  // namespace tavrel

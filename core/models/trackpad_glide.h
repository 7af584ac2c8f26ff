#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models/geometry.h"
#include "core/models/trackpad_acceleration.h"

namespace tavrel {

// How many points of the client's screen make a millimetre of glass.
namespace GlassDensity {

inline constexpr double visionPointsPerMillimetre = 4.0;

double pointsPerMillimetre(bool isPad, double nativeScale, double nativeLongEdgePixels);

}  // namespace GlassDensity

// Follows one touch on the client's glass: decides when it has become a real move (it
// commits), smooths the finger speed and accumulates the accelerated displacement, which the
// caller takes out with `takeDisplacement()` to move the cursor. Times are seconds on any
// monotonic clock the caller chooses.
class TrackpadGlide {
 public:
  struct Tuning {
    double commitSlop = 10.0;    // points travelled from touch-down that commit at once
    double jitterWindow = 0.25;  // seconds during which only the commit slop commits
    double settledSlop = 4.0;    // points from the settled anchor that commit after the window
    double speedSmoothing = 0.012;  // seconds, time constant of the speed filter
    static const Tuning standard;
    bool operator==(const Tuning&) const = default;
  };

  enum class Commit { distance, settled };
  static std::string_view rawValue(Commit commit);
  static std::optional<Commit> commitFromRawValue(std::string_view raw);

  TrackpadGlide(Point at, double time);

  // Feeds one position; true exactly when the touch commits with it. Non-finite input is
  // ignored.
  bool move(Point to, double time, const Tuning& tuning, const TrackpadAcceleration& acceleration,
            double pointsPerMillimetre);
  // The accelerated displacement since the last call.
  Point takeDisplacement();

  Point origin() const { return origin_; }
  double startTime() const { return startTime_; }
  std::optional<Commit> commit() const { return commit_; }
  bool isCommitted() const { return commit_.has_value(); }
  Point lastPoint() const { return lastPoint_; }
  double lastTime() const { return lastTime_; }
  double speed() const { return speed_; }  // smoothed, millimetres per second
  double lastGain() const { return lastGain_; }
  std::int64_t sampleCount() const { return sampleCount_; }
  double peakGain() const { return peakGain_; }
  double fingerTravel() const { return fingerTravel_; }
  double cursorTravel() const { return cursorTravel_; }

  bool operator==(const TrackpadGlide&) const = default;

 private:
  void apply(Point displacement, const TrackpadAcceleration& acceleration);

  Point origin_;
  double startTime_ = 0;
  std::optional<Commit> commit_;
  Point lastPoint_;
  double lastTime_ = 0;
  double speed_ = 0;
  double lastGain_ = 0;
  std::int64_t sampleCount_ = 0;
  double peakGain_ = 0;
  double fingerTravel_ = 0;
  double cursorTravel_ = 0;
  Point pending_;
  std::optional<Point> settledAnchor_;
};

inline const TrackpadGlide::Tuning TrackpadGlide::Tuning::standard{10.0, 0.25, 4.0, 0.012};

}  // namespace tavrel

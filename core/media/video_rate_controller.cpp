#include "core/media/video_rate_controller.h"

#include <algorithm>
#include <cmath>

namespace tavrel {
namespace {

// std::llround rounds halves away from zero, as the targets are specified.
std::int64_t rounded(double value) { return static_cast<std::int64_t>(std::llround(value)); }

}  // namespace

double VideoRateController::floorBps() const {
  return static_cast<double>(profile_ == RateControlProfile::lan ? lanFloorBps : p2pFloorBps);
}

double VideoRateController::effectiveCeiling(std::int64_t ceilingBps) const {
  std::int64_t ceiling = ceilingBps;
  if (policyCeilingBps) ceiling = std::min(ceiling, *policyCeilingBps);
  return static_cast<double>(ceiling);
}

std::int64_t VideoRateController::openingTarget(std::int64_t ceilingBps) const {
  const double ceiling = effectiveCeiling(ceilingBps);
  double target = ceiling;
  if (profile_ == RateControlProfile::p2p) target = std::min(target, static_cast<double>(p2pOpeningCapBps));
  target = std::max(target, floorBps());
  // The ceiling wins over the floor: a small picture never gets more than it can use.
  return rounded(std::min(ceiling, target));
}

std::optional<std::int64_t> VideoRateController::update(const LinkStats& stats, std::int64_t ceilingBps) {
  const double ceiling = effectiveCeiling(ceilingBps);
  const double floor = floorBps();
  double start = ceiling;
  if (estimateBps_) {
    start = *estimateBps_;
  } else if (profile_ == RateControlProfile::p2p) {
    start = std::min(start, static_cast<double>(p2pOpeningCapBps));
  }

  double candidate = start;
  if (!stats.capacityBps) {
    // A loss that is not a number falls through both comparisons and holds the estimate.
    if (stats.lossFraction > backOffLossFraction) {
      const double exponent = std::min(stats.lossFraction / backOffLossFraction, backOffMaxExponent);
      candidate = start * std::max(std::pow(backOffFactor, exponent), backOffMinFactor);
    } else if (stats.lossFraction <= probeLossFraction) {
      candidate = start + additiveStepPerSecond * ceiling * stats.windowSeconds;
    }
  } else if (*stats.capacityBps > 0) {
    const double sample = *stats.capacityBps;
    const double smoothed =
        smoothedCapacityBps_ ? *smoothedCapacityBps_ + capacitySmoothing * (sample - *smoothedCapacityBps_) : sample;
    smoothedCapacityBps_ = smoothed;
    candidate = capacityUse * smoothed;
  }

  isCeilingLimited_ = candidate >= ceiling;
  const double estimate = std::min(ceiling, std::max(candidate, floor));
  estimateBps_ = estimate;
  return applyDecision(estimate, floor, ceiling);
}

std::optional<std::int64_t> VideoRateController::clampToCeiling(std::int64_t ceilingBps) {
  if (!estimateBps_) return std::nullopt;
  const double ceiling = effectiveCeiling(ceilingBps);
  const double floor = floorBps();
  // An estimate that wanted the ceiling follows it up or down.
  const double estimate = isCeilingLimited_ ? ceiling : std::min(std::max(*estimateBps_, floor), ceiling);
  estimateBps_ = estimate;
  isCeilingLimited_ = estimate >= ceiling;
  return applyDecision(estimate, floor, ceiling);
}

void VideoRateController::reset() {
  estimateBps_.reset();
  smoothedCapacityBps_.reset();
  lastAppliedBps_.reset();
  isCeilingLimited_ = false;
}

std::optional<std::int64_t> VideoRateController::applyDecision(double value, double floor, double ceiling) {
  const std::int64_t target = rounded(value);
  if (value >= ceiling || value <= floor) {
    // At a bound every change counts, but repeating the same value is pointless.
    if (lastAppliedBps_ && *lastAppliedBps_ == target) return std::nullopt;
  } else if (lastAppliedBps_ && *lastAppliedBps_ > 0) {
    const double last = static_cast<double>(*lastAppliedBps_);
    if (std::abs(static_cast<double>(target) - last) / last < minRelativeChange) return std::nullopt;
  }
  lastAppliedBps_ = target;
  return target;
}

}  // namespace tavrel

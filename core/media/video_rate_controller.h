#pragma once

#include <cstdint>
#include <optional>

namespace tavrel {

// The kind of link a video stream runs over; it sets the rate controller's floor and
// opening cap.
enum class RateControlProfile : std::uint8_t { lan, p2p };

// On the LAN the statistics come from the client's receiver reports.
constexpr bool usesReceiverReport(RateControlProfile profile) { return profile == RateControlProfile::lan; }

// One window of link measurements. The controller reads lossFraction, capacityBps and
// windowSeconds; rttMs and isRelay travel along for the caller's logging and policy.
struct LinkStats {
  double lossFraction = 0;                 // 0 ... 1
  std::optional<double> rttMs;             // round trip, when known
  std::optional<double> capacityBps;       // measured path capacity, when the transport has one
  bool isRelay = false;
  double windowSeconds = 0;                // length of the measurement window
  bool operator==(const LinkStats&) const = default;
};

// Chooses one video stream's target bitrate: multiplicative decrease on loss, additive
// increase on a clean link, following a measured capacity when there is one, always between
// the profile's floor and the caller's ceiling. Answers only changes worth applying.
//
// Passive: no thread, no clock, no lock; the owner serialises the calls.
class VideoRateController {
 public:
  static constexpr std::int64_t lanFloorBps = 800'000;
  static constexpr std::int64_t p2pFloorBps = 150'000;
  static constexpr std::int64_t p2pOpeningCapBps = 2'500'000;
  static constexpr double backOffLossFraction = 0.02;
  static constexpr double probeLossFraction = 0.005;
  static constexpr double backOffFactor = 0.75;
  static constexpr double backOffMaxExponent = 4;
  static constexpr double backOffMinFactor = 0.5;
  static constexpr double additiveStepPerSecond = 0.1;  // of the ceiling
  static constexpr double capacitySmoothing = 0.4;      // weight of the new sample
  static constexpr double capacityUse = 0.85;
  static constexpr double minRelativeChange = 0.05;

  explicit VideoRateController(RateControlProfile profile) : profile_(profile) {}

  RateControlProfile profile() const { return profile_; }

  // The bitrate to start a stream with; changes nothing.
  std::int64_t openingTarget(std::int64_t ceilingBps) const;
  // One statistics window: the bitrate to apply, or nothing.
  std::optional<std::int64_t> update(const LinkStats& stats, std::int64_t ceilingBps);
  // Re-fits the estimate to a changed ceiling: the bitrate to apply, or nothing.
  std::optional<std::int64_t> clampToCeiling(std::int64_t ceilingBps);
  // Forgets the estimate, the smoothed capacity, the last applied value and the ceiling
  // flag; keeps the profile and the policy ceiling.
  void reset();

  // A policy limit on every ceiling passed in (data saver, relayed paths).
  std::optional<std::int64_t> policyCeilingBps;

  std::optional<std::int64_t> currentTargetBps() const { return lastAppliedBps_; }
  bool hasEstimate() const { return estimateBps_.has_value(); }
  std::optional<double> estimateBps() const { return estimateBps_; }
  std::optional<double> smoothedCapacityBps() const { return smoothedCapacityBps_; }
  bool isCeilingLimited() const { return isCeilingLimited_; }

 private:
  double floorBps() const;
  double effectiveCeiling(std::int64_t ceilingBps) const;
  std::optional<std::int64_t> applyDecision(double value, double floor, double ceiling);

  const RateControlProfile profile_;
  std::optional<double> estimateBps_;
  std::optional<double> smoothedCapacityBps_;
  std::optional<std::int64_t> lastAppliedBps_;
  bool isCeilingLimited_ = false;
};

}  // namespace tavrel

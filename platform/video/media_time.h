#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrel {

// A time on a media timeline: `value` ticks of 1/`timescale` second. A timescale of 0 or
// less marks an invalid (absent) time, which is how a sample says "no duration" or "no
// decode time". The decoding side uses a timescale of 600.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  static constexpr std::int32_t kDecodeTimescale = 600;

  static constexpr MediaTime invalid() { return {}; }
  static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale}; }

  // Rounds to the nearest tick; a non-finite or unrepresentable time, or a timescale that is
  // not positive, gives an invalid time.
  static MediaTime fromSeconds(double seconds, std::int32_t timescale) {
    if (timescale <= 0 || !std::isfinite(seconds)) return invalid();
    const double ticks = std::round(seconds * timescale);
    if (!(ticks > -9.0e18 && ticks < 9.0e18)) return invalid();
    return {static_cast<std::int64_t>(ticks), timescale};
  }

  constexpr bool isValid() const { return timescale > 0; }
  // NaN for an invalid time.
  double seconds() const {
    return isValid() ? static_cast<double>(value) / timescale : std::numeric_limits<double>::quiet_NaN();
  }

  bool operator==(const MediaTime&) const = default;
};

}  // namespace tavrel

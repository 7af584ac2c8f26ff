#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models/wire_enum.h"

namespace tavrel {

// A client's data-saver choice; every limit that depends on it is answered here.
enum class DataSaverMode : std::uint8_t { standard = 0, reduced = 1 };

template <>
constexpr std::optional<DataSaverMode> fromRawValue<DataSaverMode>(std::uint8_t raw) {
  return wire_enum_detail::inRange<DataSaverMode>(raw, 0, 1);
}
// A client that sends anything but 0 wants to save data.
template <>
constexpr DataSaverMode fromWire<DataSaverMode>(std::uint8_t raw) {
  return raw == 0 ? DataSaverMode::standard : DataSaverMode::reduced;
}

// The reduced-mode values.
struct DataSaverPolicy {
  static constexpr std::int64_t reducedClipboardMaxUTF8Bytes = 4096;
  static constexpr std::int64_t reducedBitrateCeiling = 2'000'000;
  static constexpr std::int32_t reducedFrameRate = 15;
  static constexpr double framePacingTolerance = 0.1;
  static constexpr std::int64_t reducedMaxEncodePixels = 2'500'000;
  static constexpr double reducedNavigatingOverscanScale = 1.0;
  static constexpr std::int64_t reducedBackdropMaxEdgePixels = 1280;
  static constexpr double reducedBackdropStillQuality = 0.55;
  static constexpr double reducedBackdropNavigateMinRefreshInterval = 6.0;
  static constexpr double reducedBackdropReuseProbeInterval = 2.0;

  DataSaverPolicy() = delete;
};

std::int32_t frameRate(DataSaverMode mode);
// Least time between two encoded frames, seconds (0 means no minimum).
double minEncodeInterval(DataSaverMode mode);
// No value in standard mode: there is no ceiling, which is not the same as a ceiling of 0.
std::optional<std::int64_t> bitrateCeilingBps(DataSaverMode mode);
std::int64_t clipboardMaxUTF8Bytes(DataSaverMode mode);
double navigatingOverscanScale(DataSaverMode mode);
std::int64_t backdropMaxEdgePixels(DataSaverMode mode);
double backdropStillQuality(DataSaverMode mode);
double backdropNavigateMinRefreshInterval(DataSaverMode mode);
double backdropReuseProbeInterval(DataSaverMode mode);
bool suppressesNavigatingEncodes(DataSaverMode mode);
// Appended to mode labels in log lines: "" or "-saver".
std::string_view logToken(DataSaverMode mode);
// Factor applied to both sides of the encoded picture so that a reduced-mode encode stays
// near `reducedMaxEncodePixels`.
double encodeScale(DataSaverMode mode, std::int64_t sourcePixels);

}  // namespace tavrel

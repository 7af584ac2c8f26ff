#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models/data_saver_mode.h"
#include "core/models/wire_enum.h"

namespace tavrel {

// The quality tier of a client's camera stream.
enum class CameraProfile : std::uint8_t { full = 0, standard = 1, reduced = 2 };

inline constexpr std::array<CameraProfile, 3> allCameraProfiles{CameraProfile::full, CameraProfile::standard,
                                                                CameraProfile::reduced};

template <>
constexpr std::optional<CameraProfile> fromRawValue<CameraProfile>(std::uint8_t raw) {
  return wire_enum_detail::inRange<CameraProfile>(raw, 0, 2);
}
// An unknown byte is the most economical tier.
template <>
constexpr CameraProfile fromWire<CameraProfile>(std::uint8_t raw) {
  return fromRawValue<CameraProfile>(raw).value_or(CameraProfile::reduced);
}

struct VideoDimensions {
  std::int32_t width;
  std::int32_t height;
  bool operator==(const VideoDimensions&) const = default;
};

// Data saver wins over the transport: reduced whenever it is on, else full on the local
// network and standard from away.
constexpr CameraProfile cameraProfileForTransport(bool isLocal, DataSaverMode dataSaver) {
  if (dataSaver == DataSaverMode::reduced) return CameraProfile::reduced;
  return isLocal ? CameraProfile::full : CameraProfile::standard;
}

constexpr VideoDimensions dimensions(CameraProfile profile) {
  switch (profile) {
    case CameraProfile::full:
      return {1920, 1080};
    case CameraProfile::standard:
      return {1280, 720};
    case CameraProfile::reduced:
      return {640, 360};
  }
  return {640, 360};
}
constexpr std::int64_t pixelWidth(CameraProfile profile) { return dimensions(profile).width; }
constexpr std::int64_t pixelHeight(CameraProfile profile) { return dimensions(profile).height; }
// Bits per second.
constexpr std::int64_t bitrate(CameraProfile profile) {
  switch (profile) {
    case CameraProfile::full:
      return 3'000'000;
    case CameraProfile::standard:
      return 1'500'000;
    case CameraProfile::reduced:
      return 500'000;
  }
  return 500'000;
}
// "1080p", "720p" or "360p" in log lines.
constexpr std::string_view logToken(CameraProfile profile) {
  switch (profile) {
    case CameraProfile::full:
      return "1080p";
    case CameraProfile::standard:
      return "720p";
    case CameraProfile::reduced:
      return "360p";
  }
  return "360p";
}

}  // namespace tavrel

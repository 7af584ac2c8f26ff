#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "core/media/data_saver_mode.h"
#include "core/models/wire_enum.h"
#include "core/protocol/tavrel_message_enums.h"

namespace tavrel {

// Optional protocol features a client understands. Unnamed bits are kept as received.
struct ClientFeatures {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t clipboardOnFileLane = 1;
  static constexpr std::uint64_t lanFileLane = 2;
  static constexpr std::uint64_t desks = 4;
  static constexpr std::uint64_t displays = 8;

  bool contains(std::uint64_t bits) const { return (rawValue & bits) == bits; }
  bool operator==(const ClientFeatures&) const = default;
};

// Still-picture formats a client accepts for backdrops.
struct BackdropFormats {
  std::uint8_t rawValue = 0;

  static constexpr std::uint8_t jpeg = 1;
  static constexpr std::uint8_t heic = 2;
  static constexpr std::uint8_t clientSupported = 3;

  bool operator==(const BackdropFormats&) const = default;
};

enum class ClientDeviceKind : std::uint8_t { iPhone = 1, iPad = 2, mac = 3, visionPro = 4 };

template <>
constexpr std::optional<ClientDeviceKind> fromRawValue<ClientDeviceKind>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ClientDeviceKind>(raw, 1, 4);
}

// What a client reports when it connects (message `clientCaps`).
struct ClientCapabilities {
  struct FitScreenAsk {
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    bool operator==(const FitScreenAsk&) const = default;
  };

  std::string deviceName;
  std::int64_t nativeWidth = 0;
  std::int64_t nativeHeight = 0;
  double pointsWidth = 0;
  double pointsHeight = 0;
  double nativeScale = 0;
  std::optional<std::string> p2pEndpointID;
  std::optional<Bytes> authSignature;
  std::optional<ViewportMode> viewportMode;
  std::optional<Bytes> phoneEphPublic;
  std::optional<Bytes> phoneEphSig;
  std::optional<std::string> enrollSecret;
  std::optional<std::string> machineFingerprint;
  std::optional<DataSaverMode> dataSaverMode;
  std::optional<BackdropFormats> backdropFormats;
  std::optional<bool> prefersCurtain;
  std::optional<FitScreenAsk> fitScreenAsk;
  std::optional<bool> audioAsk;
  std::optional<bool> micAsk;
  std::optional<bool> muteAsk;
  std::optional<ClientDeviceKind> deviceKind;
  std::optional<bool> cameraAsk;
  std::optional<ClientFeatures> features;

  bool operator==(const ClientCapabilities&) const = default;
};

}  // namespace tavrel

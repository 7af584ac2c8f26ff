#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "core/models/data_saver_mode.h"
#include "core/models/option_set.h"
#include "core/models/tavrel_message_enums.h"
#include "core/models/wire_enum.h"

namespace tavrel {

// Optional protocol features a client understands. Unnamed bits are kept as received. Its
// member names overlap with `HostFeatures` but not its bits; the two never mix.
struct ClientFeatures : OptionSet<ClientFeatures, std::uint64_t> {
  using OptionSet::OptionSet;

  static const ClientFeatures clipboardOnFileLane;
  static const ClientFeatures lanFileLane;
  static const ClientFeatures desks;
  static const ClientFeatures displays;
};
inline constexpr ClientFeatures ClientFeatures::clipboardOnFileLane{1};
inline constexpr ClientFeatures ClientFeatures::lanFileLane{2};
inline constexpr ClientFeatures ClientFeatures::desks{4};
inline constexpr ClientFeatures ClientFeatures::displays{8};

// Still-picture formats a client accepts for backdrops.
struct BackdropFormats : OptionSet<BackdropFormats, std::uint8_t> {
  using OptionSet::OptionSet;

  static const BackdropFormats jpeg;
  static const BackdropFormats heic;
  static const BackdropFormats clientSupported;

  // The format backdrop stills are encoded in for a client that accepts this set.
  constexpr BackdropFormats bestForSending() const;
  // Names one format in log lines: only a set that is exactly `heic` reads "heic".
  constexpr std::string_view logToken() const { return rawValue == 2 ? "heic" : "jpeg"; }
};
inline constexpr BackdropFormats BackdropFormats::jpeg{1};
inline constexpr BackdropFormats BackdropFormats::heic{2};
inline constexpr BackdropFormats BackdropFormats::clientSupported{3};

constexpr BackdropFormats BackdropFormats::bestForSending() const { return contains(heic) ? heic : jpeg; }

// The raw value is the case position plus one; other bytes are no kind. Other records store
// a kind by its raw value.
enum class ClientDeviceKind : std::uint8_t { iPhone = 1, iPad = 2, mac = 3, visionPro = 4 };

inline constexpr std::array<ClientDeviceKind, 4> allClientDeviceKinds{
    ClientDeviceKind::iPhone, ClientDeviceKind::iPad, ClientDeviceKind::mac, ClientDeviceKind::visionPro};

template <>
constexpr std::optional<ClientDeviceKind> fromRawValue<ClientDeviceKind>(std::uint8_t raw) {
  return wire_enum_detail::inRange<ClientDeviceKind>(raw, 1, 4);
}

// The kind a device name suggests ("Anna’s iPad" is an iPad), or none.
std::optional<ClientDeviceKind> inferredClientDeviceKind(std::string_view deviceName);

// The symbol a settings row shows for a device: its kind, else the kind its name suggests,
// else a generic phone-and-tablet symbol; a Mac picks its symbol from its name.
std::string_view clientDeviceSymbolName(std::optional<ClientDeviceKind> kind, std::string_view deviceName);

// What a client reports when it connects (message `clientCaps`).
struct ClientCapabilities {
  // The pixel size a client asks a display shaped to its screen to have.
  struct FitScreenAsk {
    struct SideRange {
      double lowerBound;
      double upperBound;
      constexpr bool contains(double value) const { return value >= lowerBound && value <= upperBound; }
    };
    static constexpr SideRange pixelsPerSide{320.0, 8192.0};
    static constexpr double maxPixelArea = 35'651'584.0;  // 34 × 1,048,576

    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;

    static constexpr bool isBuildable(double width, double height) {
      return pixelsPerSide.contains(width) && pixelsPerSide.contains(height) && width * height <= maxPixelArea;
    }
    // From a measured screen; each side is truncated toward zero. None unless buildable.
    static constexpr std::optional<FitScreenAsk> measured(double width, double height) {
      if (!isBuildable(width, height)) return std::nullopt;
      return FitScreenAsk{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    }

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

#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/uuid.h"

namespace tavrel {

// The one place that names the virtual camera, its streams, formats and custom properties.
// The host and the camera extension both build it and exchange nothing else, so every value
// here must stay identical in both.
struct TavrelCameraDevice {
  struct DeclaredSize {
    std::int32_t width;
    std::int32_t height;
    bool operator==(const DeclaredSize&) const = default;
  };

  static constexpr std::string_view extensionBundleID = "quolm.TavrelMac.CameraExtension";
  static constexpr std::string_view localizedName = "Tavrel Camera";
  static constexpr std::string_view modelName = "Tavrel Camera";
  static constexpr std::string_view manufacturer = "Tavrel";
  static constexpr std::string_view deviceUID = "quolm.tavrel.camera.device";
  static constexpr std::uint32_t pixelFormat = 0x42475241;  // 'BGRA', 32-bit BGRA
  // The first is the default size.
  static constexpr std::array<DeclaredSize, 2> declaredSizes{{{1280, 720}, {1920, 1080}}};
  static constexpr std::string_view defaultStatusMessage = "Open Tavrel on your computer";

  static const Uuid& deviceUUID();
  static const Uuid& sourceStreamUUID();  // the stream apps read
  static const Uuid& sinkStreamUUID();    // the stream the host feeds

  // The four bytes of a four-character text, the first byte most significant. Every caller
  // passes a four-character literal; any other text gives 0.
  static constexpr std::uint32_t fourCC(std::string_view code) {
    if (code.size() != 4) return 0;
    std::uint32_t value = 0;
    for (char c : code) value = value << 8 | static_cast<std::uint8_t>(c);
    return value;
  }

  // Names of the device's custom properties: "4cc_", a selector, "_glob_0000".
  struct CustomProperty {
    static constexpr std::string_view streamingClients = "4cc_ccnt_glob_0000";  // apps streaming (u32, read-only)
    static constexpr std::string_view activeWidth = "4cc_cwid_glob_0000";       // active format width (i32)
    static constexpr std::string_view activeHeight = "4cc_chgt_glob_0000";      // active format height (i32)
    static constexpr std::string_view statusMessage = "4cc_cmsg_glob_0000";     // placeholder text; the host sets it
    CustomProperty() = delete;
  };

  // The same four selectors as property codes.
  struct Selector;

  TavrelCameraDevice() = delete;
};

struct TavrelCameraDevice::Selector {
  static constexpr std::uint32_t streamingClients = fourCC("ccnt");
  static constexpr std::uint32_t activeWidth = fourCC("cwid");
  static constexpr std::uint32_t activeHeight = fourCC("chgt");
  static constexpr std::uint32_t statusMessage = fourCC("cmsg");
  Selector() = delete;
};

}  // namespace tavrel

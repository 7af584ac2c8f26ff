#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

class TavrelMessage;

// One display of the Mac's arrangement, as listed in `macDisplays`.
struct MacDisplayEntry {
  // Whose display this is.
  enum class Kind : std::uint8_t { macOwn = 0, thisDevice = 1, otherDevice = 2 };

  std::uint32_t displayID = 0;
  std::string name;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  std::uint8_t kindRaw = 0;
  std::uint16_t number = 0;
  std::uint8_t flags = 0;

  static constexpr std::uint8_t mainFlag = 0x01;
  static constexpr std::uint8_t useAsDisplayFlag = 0x02;
  static constexpr std::uint8_t shownByDeviceFlag = 0x04;
  static constexpr std::uint8_t builtInFlag = 0x08;
  static constexpr std::uint8_t standInFlag = 0x10;

  // Strict: 0 to 2 only.
  static std::optional<Kind> kindFromRaw(std::uint8_t raw);
  // Lenient: anything that is neither the Mac's own display nor this device's is another's.
  Kind kind() const;
  bool isMain() const { return flags & mainFlag; }
  bool isUseAsDisplay() const { return flags & useAsDisplayFlag; }
  bool isShownByDevice() const { return flags & shownByDeviceFlag; }
  bool isBuiltIn() const { return flags & builtInFlag; }
  bool isStandIn() const { return flags & standInFlag; }

  // "Tavrel Display 3": the name an added display carries.
  static std::string addedDisplayName(std::uint16_t number);
  MacDisplayEntry named(std::string newName) const;

  bool operator==(const MacDisplayEntry&) const = default;
};

// A client's request to add a display.
struct AddDisplayRequest {
  struct Place {
    double x = 0;
    double y = 0;
    bool operator==(const Place&) const = default;
  };

  std::uint32_t requestID = 0;
  std::uint16_t number = 0;
  double pointsWidth = 0;
  double pointsHeight = 0;
  std::uint8_t scale = 0;
  bool useAsDisplay = false;
  std::optional<Place> place;

  bool operator==(const AddDisplayRequest&) const = default;
};

struct DisplayAnswer {
  std::uint32_t requestID = 0;
  std::uint16_t number = 0;
  std::uint32_t displayID = 0;
  bool accepted = false;
  std::string reason;

  bool operator==(const DisplayAnswer&) const = default;
};

struct DisplayPlacement {
  std::uint32_t displayID = 0;
  double x = 0;
  double y = 0;

  bool operator==(const DisplayPlacement&) const = default;
};

// Opens a desk: a separate, window-sized stream of one display with its own pipeline.
struct DeskOpenRequest {
  std::uint16_t desk = 0;
  std::uint32_t displayID = 0;
  std::int32_t nativeWidth = 0;
  std::int32_t nativeHeight = 0;
  double pointsWidth = 0;
  double pointsHeight = 0;
  double nativeScale = 0;
  std::uint8_t viewportModeRaw = 0;

  bool operator==(const DeskOpenRequest&) const = default;
};

struct DeskStateAnswer {
  std::uint16_t desk = 0;
  bool active = false;
  std::uint32_t displayID = 0;
  std::string reason;

  bool operator==(const DeskStateAnswer&) const = default;
};

struct DeskWire {
  static constexpr std::uint16_t firstDesk = 0;

  // Whether a message belongs to a desk, that is, may travel inside `deskScoped`.
  static bool isDeskScoped(const TavrelMessage& message);

  DeskWire() = delete;
};

}  // namespace tavrel

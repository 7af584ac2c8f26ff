#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/geometry.h"

namespace tavrel {

// Which display a client is watching and where that display lies.
struct DisplayInfo {
  std::uint32_t displayID = 0;
  double boundsX = 0;
  double boundsY = 0;
  double boundsWidth = 0;
  double boundsHeight = 0;
  double backingScaleFactor = 1;
  std::optional<std::string> hostDisplayName;
  std::optional<std::string> machineFingerprint;

  Rect bounds() const { return {{boundsX, boundsY}, {boundsWidth, boundsHeight}}; }

  static DisplayInfo withBounds(std::uint32_t displayID, Rect bounds, double backingScaleFactor,
                                std::optional<std::string> hostDisplayName = std::nullopt,
                                std::optional<std::string> machineFingerprint = std::nullopt) {
    return {displayID,          bounds.origin.x,           bounds.origin.y,
            bounds.size.width,  bounds.size.height,        backingScaleFactor,
            std::move(hostDisplayName), std::move(machineFingerprint)};
  }

  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace tavrel

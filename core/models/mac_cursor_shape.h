#pragma once

#include <cmath>
#include <cstdint>

#include "base/byte_buffer.h"
#include "core/models/geometry.h"

namespace tavrel {

// The image of the Mac's current pointer; `png` is empty in a reference to a shape the
// client already holds.
struct MacCursorShape {
  static constexpr double maxSidePoints = 256;

  std::uint64_t id = 0;
  Point hotSpot;  // points from the image's top-left corner; may lie outside the image
  Size size;
  std::uint8_t pixelScale = 0;
  Bytes png;

  // The same shape without its image, for a client that already has the image of `id`.
  MacCursorShape reference() const { return {id, hotSpot, size, pixelScale, {}}; }

  // Finite numbers, each side in (0, 256] points and a pixel scale.
  bool hasSaneGeometry() const {
    const bool finite = std::isfinite(hotSpot.x) && std::isfinite(hotSpot.y) && std::isfinite(size.width) &&
                        std::isfinite(size.height);
    return finite && size.width > 0 && size.width <= maxSidePoints && size.height > 0 &&
           size.height <= maxSidePoints && pixelScale != 0;
  }

  bool operator==(const MacCursorShape&) const = default;
};

}  // namespace tavrel

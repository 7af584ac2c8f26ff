#pragma once

#include <cstdint>

#include "base/byte_buffer.h"
#include "core/models/geometry.h"

namespace tavrel {

// The image of the Mac's current pointer; `png` is empty in a reference to a shape the
// client already holds.
struct MacCursorShape {
  std::uint64_t id = 0;
  Point hotSpot;
  Size size;
  std::uint8_t pixelScale = 0;
  Bytes png;

  bool operator==(const MacCursorShape&) const = default;
};

}  // namespace tavrel

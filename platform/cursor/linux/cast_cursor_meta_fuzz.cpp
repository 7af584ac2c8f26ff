// A screen cast's cursor metadata block as a hostile or broken compositor could fill it: the
// bytes are the block (offsets, sizes, strides and formats of its own choosing), after the
// stream's size. Reading never touches a byte outside the block, a pointer on the monitor lies
// within the stream, and a picture read has the size it says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cursor/linux/cast_cursor_meta.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  if (size < 4) return 0;
  const int streamWidth = data[0] | (data[1] << 8);
  const int streamHeight = data[2] | (data[3] << 8);
  // A block of its own, so that a read past its end is caught, aligned as the producer's.
  std::vector<std::uint64_t> block((size - 4 + 7) / 8);
  if (size > 4) std::memcpy(block.data(), data + 4, size - 4);
  const auto state = readCastCursorMeta(block.data(), size - 4, streamWidth, streamHeight);
  if (!state) return 0;
  if (!state->inside) {
    // Not on this monitor: no place on it is told.
    check(state->x == 0 && state->y == 0 && state->streamWidth == 0 && state->streamHeight == 0);
  } else {
    check(state->streamWidth == streamWidth && state->streamHeight == streamHeight);
    if (streamWidth > 0 && streamHeight > 0) {
      check(state->x >= 0 && state->y >= 0 && state->x < streamWidth && state->y < streamHeight);
    }
  }
  if (const auto& bitmap = state->bitmap) {
    check(bitmap->width >= 0 && bitmap->height >= 0 && bitmap->width <= static_cast<int>(kLargestCastCursorSide) &&
          bitmap->height <= static_cast<int>(kLargestCastCursorSide));
    check(bitmap->rgba.size() == static_cast<std::size_t>(bitmap->width) * bitmap->height * 4);
    // A transparent pixel is all zero, whatever colour the compositor left in it.
    for (std::size_t i = 0; i < bitmap->rgba.size(); i += 4) {
      if (bitmap->rgba[i + 3] == 0) check(bitmap->rgba[i] == 0 && bitmap->rgba[i + 1] == 0 && bitmap->rgba[i + 2] == 0);
    }
  }
  return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrel {

// A pointer picture a screen cast sent, in straight RGBA; 0 x 0 for a pointer the compositor
// draws nothing for (hidden).
struct CastCursorBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const CastCursorBitmap&) const = default;
};

// The pointer as one buffer of a screen cast describes it, in the cast's pixels.
struct CastCursorState {
  // False: the pointer is not on this cast's monitor (nothing else is set).
  bool inside = false;
  int x = 0;
  int y = 0;
  // The cast's picture size, to turn its pixels into the monitor's points.
  int streamWidth = 0;
  int streamHeight = 0;
  // Set only when the buffer brings a new picture; the hot spot belongs to it.
  std::optional<CastCursorBitmap> bitmap;
  int hotX = 0;
  int hotY = 0;
};

// A picture side no pointer reaches: anything larger is a lie about the block.
inline constexpr std::uint32_t kLargestCastCursorSide = 1024;

// The cursor metadata block of `size` bytes at `meta` (a spa_meta_cursor, as the compositor
// fills it) read into a state; none for a block that lies about its own layout.
std::optional<CastCursorState> readCastCursorMeta(const void* meta, std::size_t size, int streamWidth,
                                                  int streamHeight);

}  // namespace tavrel

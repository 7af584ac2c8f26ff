#include "platform/cursor/linux/cast_cursor_meta.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstring>

namespace tavrel {

namespace {

// Where each channel sits in a pixel of the formats a compositor may send, or none.
struct ChannelOrder {
  int r;
  int g;
  int b;
  int a;
};

std::optional<ChannelOrder> channelsOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      return ChannelOrder{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRA:
      return ChannelOrder{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB:
      return ChannelOrder{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR:
      return ChannelOrder{3, 2, 1, 0};
    default:
      return std::nullopt;
  }
}

std::uint8_t unpremultiply(std::uint8_t value, unsigned alpha) {
  return static_cast<std::uint8_t>(std::min(255U, (value * 255U + alpha / 2) / alpha));
}

// The compositor draws the pointer's texture premultiplied; CursorImage wants it straight.
CastCursorBitmap straightBitmap(const std::uint8_t* pixels, int stride, int width, int height, ChannelOrder order) {
  CastCursorBitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = bitmap.rgba.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, out += 4) {
      const std::uint8_t* in = row + x * 4;
      const unsigned alpha = in[order.a];
      if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      out[0] = unpremultiply(in[order.r], alpha);
      out[1] = unpremultiply(in[order.g], alpha);
      out[2] = unpremultiply(in[order.b], alpha);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return bitmap;
}

}  // namespace

std::optional<CastCursorState> readCastCursorMeta(const void* meta, std::size_t size, int streamWidth,
                                                  int streamHeight) {
  if (!meta || size < sizeof(spa_meta_cursor)) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(meta);
  spa_meta_cursor cursor{};
  std::memcpy(&cursor, bytes, sizeof cursor);
  CastCursorState state;
  // Id 0: the pointer is not on this monitor.
  if (cursor.id == 0) return state;
  // The compositor also tells a monitor's cast where the pointer is when it has just left for
  // the next monitor (a place past the edge); there it is on that other monitor, not this one.
  const bool off = streamWidth > 0 && streamHeight > 0 &&
                   (cursor.position.x < 0 || cursor.position.y < 0 || cursor.position.x >= streamWidth ||
                    cursor.position.y >= streamHeight);
  state.inside = !off;
  if (!off) {
    state.x = cursor.position.x;
    state.y = cursor.position.y;
    state.streamWidth = streamWidth;
    state.streamHeight = streamHeight;
  }
  // Offset 0: the picture is the one sent before.
  if (cursor.bitmap_offset == 0) return state;
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor) || cursor.bitmap_offset > size ||
      size - cursor.bitmap_offset < sizeof(spa_meta_bitmap)) {
    return std::nullopt;
  }
  spa_meta_bitmap header{};
  std::memcpy(&header, bytes + cursor.bitmap_offset, sizeof header);
  state.hotX = cursor.hotspot.x;
  state.hotY = cursor.hotspot.y;
  // No pixels, or a picture of no size: the compositor draws no pointer. (For a pointer
  // without a picture the compositor zeroes the whole header, format included.)
  if (header.format == 0 || header.offset == 0 || header.size.width == 0 || header.size.height == 0) {
    state.bitmap = CastCursorBitmap{};
    return state;
  }
  const auto order = channelsOf(header.format);
  if (!order || header.size.width > kLargestCastCursorSide || header.size.height > kLargestCastCursorSide ||
      header.offset < sizeof(spa_meta_bitmap)) {
    return std::nullopt;
  }
  const std::uint64_t width = header.size.width;
  const std::uint64_t height = header.size.height;
  const std::uint64_t stride = header.stride > 0 ? static_cast<std::uint64_t>(header.stride) : width * 4;
  const std::uint64_t start = std::uint64_t{cursor.bitmap_offset} + header.offset;
  if (stride < width * 4 || start > size || size - start < stride * (height - 1) + width * 4) return std::nullopt;
  state.bitmap = straightBitmap(bytes + start, static_cast<int>(stride), static_cast<int>(width),
                                static_cast<int>(height), *order);
  return state;
}

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

// A picture in straight (not premultiplied) RGBA, four bytes a pixel, row after row.
struct RGBAPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const RGBAPicture&) const = default;
};

// PNG files through libpng. Each call stands alone; safe from any thread.
namespace png_file {

// None when the picture is empty or its bytes do not match its size.
std::optional<Bytes> encode(const RGBAPicture& picture);
// None when the bytes are no PNG file.
std::optional<RGBAPicture> decode(ByteView file);

}  // namespace png_file

}  // namespace tavrel

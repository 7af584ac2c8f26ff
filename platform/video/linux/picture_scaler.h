#pragma once

#include <array>
#include <cstdint>

#include "platform/video/pixel_buffer.h"

struct SwsContext;

namespace tavrel {

// Scales and converts 8-bit 4:2:0 pictures with libswscale, keeping one conversion context
// for as long as the sizes and formats stay the same. Not thread-safe: one per worker.
class PictureScaler {
 public:
  enum class Filter : std::uint8_t { bilinear, area };

  PictureScaler() = default;
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // Fills all of `destination` from all of `source`. False when the conversion cannot be set up.
  bool scale(const PixelBuffer& source, PixelBuffer& destination, Filter filter);
  // The same from planes described by a libav pixel format (a decoder's output frame).
  bool scale(const std::array<const std::uint8_t*, 4>& planes, const std::array<int, 4>& strides, int width,
             int height, int avPixelFormat, PixelBuffer& destination, Filter filter);

  static int avPixelFormat(PixelFormat format);

 private:
  SwsContext* context_ = nullptr;
};

}  // namespace tavrel

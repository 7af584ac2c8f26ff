#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// How another program's camera lays out the picture in a buffer it hands us.
enum class CameraBlockLayout {
  // Y, then U, then V planes, rows of `stride` (Y) and half of it rounded up (U, V).
  i420,
  // Y0 U Y1 V for each pair of pixels, rows of `stride` bytes.
  yuy2,
};

// The picture of `width` x `height` in the `size` bytes at `data`, as an I420 picture of its
// own; none when a side is outside 2...maxSide or the block is too short for the picture it
// claims. `stride` is the producer's (0 or less: rows follow each other).
std::shared_ptr<PixelBuffer> cameraBlockPicture(CameraBlockLayout layout, int width, int height, int maxSide,
                                                const std::uint8_t* data, std::size_t size, int stride);

}  // namespace tavrel

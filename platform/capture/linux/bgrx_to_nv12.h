#pragma once

#include <cstdint>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Converts 32-bit pixels laid out B, G, R, unused in memory (an X server's 24-bit depth on a
// little-endian machine) to video-range BT.709 NV12 of the same size: the capture's hot path,
// about ten times faster than the general scaler at 1080p. Each chroma sample is the average
// of its (up to) four pixels. `out` must be NV12 with the source's width and height.
// Answers false (writing nothing) when it is not.
bool convertBgrxToNv12(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& out);

}  // namespace tavrel

#pragma once

#include <cstdint>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Converts 32-bit pixels laid out B, G, R, unused in memory (an X server's 24-bit depth on a
// little-endian machine) to video-range BT.709 4:2:0 of the same size, in the layout of `out`
// (NV12 or I420, so that a picture reaches its encoder in the layout the encoder reads): the
// capture's hot path, about ten times faster than the general scaler at 1080p. Each chroma
// sample is the average of its (up to) four pixels. `out` must have the source's width and
// height; answers false (writing nothing) when it does not.
bool convertBgrxToYuv420(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& out);

}  // namespace tavrel

#pragma once

#include <cstdint>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Which instructions the conversion may use: the widest the processor offers (AVX2 where it
// has it), or the baseline every x86-64 has (what tests use to cover the other path).
enum class ConversionInstructions : std::uint8_t { best, baseline };

// Converts 32-bit pixels laid out B, G, R, unused in memory (an X server's 24-bit depth on a
// little-endian machine) to video-range BT.709 4:2:0 of the same size, in the layout of `out`
// (NV12 or I420): the capture's hot path, about ten times faster than the general scaler at
// 1080p, and written straight in the encoder's layout so that no second pass reorders it.
// Each chroma sample is the average of its (up to) four pixels. `out` must have the source's
// width and height. Answers false (writing nothing) when it has not.
bool convertBgrxToYuv420(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& out,
                         ConversionInstructions instructions = ConversionInstructions::best);

}  // namespace tavrel

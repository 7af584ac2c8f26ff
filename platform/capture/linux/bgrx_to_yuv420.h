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

// A rectangle of whole pixels.
struct PixelArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelArea&) const = default;
};

// `area` clipped to a width x height picture and grown to even edges (a 4:2:0 picture's chroma
// covers 2 x 2 pixels); empty when nothing of it lies inside.
PixelArea evenOutward(const PixelArea& area, int width, int height);

// The same conversion for the pixels of `area` alone (grown by evenOutward), leaving the rest
// of `out` as it was: the area comes out exactly as a conversion of the whole picture has it.
// Answers false (writing nothing) when `out` is not the source's size.
bool convertBgrxToYuv420Area(const std::uint8_t* bgrx, int stride, int width, int height, const PixelArea& area,
                             PixelBuffer& out, ConversionInstructions instructions = ConversionInstructions::best);

}  // namespace tavrel

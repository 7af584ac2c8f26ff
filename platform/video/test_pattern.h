#pragma once

#include <cstdint>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// A deterministic moving picture for tests, demos and benchmarks.
//   smooth:   gradients, a moving box and soft stripes; what a screen mostly looks like and
//             what an encoder reproduces closely at a modest bitrate.
//   detailed: fine texture scrolling under changing speckle; many more bits per frame, so a
//             lower bitrate visibly costs bytes.
enum class TestPatternKind : std::uint8_t { smooth, detailed };

// Draws frame `index` of the pattern over the whole buffer (either layout).
void drawTestPattern(PixelBuffer& picture, int index, TestPatternKind kind = TestPatternKind::smooth);

// Peak signal-to-noise ratio of the luma planes in dB (infinity when equal); NaN when the
// sizes differ.
double lumaPsnr(const PixelBuffer& a, const PixelBuffer& b);

}  // namespace tavrel

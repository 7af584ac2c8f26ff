#pragma once

// A desktop of text for the benchmarks that paint one: a grey bar along the top, then lines of
// 8 x 16 glyph cells on light paper in a few windows, deterministic.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::bench {

// Rows of the bar at the top, which stays put while the text scrolls.
constexpr int kTextDesktopBar = 28;

// The pixel (0xRRGGBB) at (x, y) with the text scrolled up by `scroll` pixels.
inline std::uint32_t textDesktopPixel(int x, int y, int scroll) {
  if (y < kTextDesktopBar) return 0xc8c8c8;
  const int ty = y + scroll;
  const int line = ty / 16;
  const int ch = x / 8;
  const unsigned s = static_cast<unsigned>(line) * 2654435761u;
  const int length = 40 + static_cast<int>((s >> 25) & 127);
  if (ch >= length || (x % 480) < 16) return 0xf5f5f5;
  const unsigned glyph = (s + static_cast<unsigned>(ch) * 31u) * 2246822519u;
  if ((glyph >> 28) == 0) return 0xf5f5f5;
  const int r = ty % 16, c = x % 8;
  if (r < 2 || r >= 13 || c < 1 || c >= 7) return 0xf5f5f5;
  return ((glyph >> ((r * 7 + c) % 29)) & 1) ? 0x202020 : 0xf5f5f5;
}

// A whole screen of it, `width` x `height`, packed rows.
inline std::vector<std::uint32_t> textDesktop(int width, int height) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[static_cast<std::size_t>(y) * width + x] = textDesktopPixel(x, y, 0);
  }
  return pixels;
}

}  // namespace tavrel::bench

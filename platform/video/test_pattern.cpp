#include "platform/video/test_pattern.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tavrel {
namespace {

std::uint32_t hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

std::uint8_t smoothLuma(int x, int y, int index, int width, int height) {
  int value = 40 + (x * 120) / width + (y * 60) / height;
  const int boxX = (index * 7) % (width > 64 ? width - 64 : 1);
  const int boxY = (index * 3) % (height > 48 ? height - 48 : 1);
  if (x >= boxX && x < boxX + 64 && y >= boxY && y < boxY + 48) value = 220 - ((x - boxX) + (y - boxY)) / 2;
  if (((x + index * 2) / 16) % 2 == 0) value += 12;
  return clampByte(value);
}

std::uint8_t detailedLuma(int x, int y, int index) {
  const auto texture = static_cast<int>(hash(static_cast<std::uint32_t>((x + index * 3) + (y * 8191))) & 0x7f);
  const auto speckle = static_cast<int>(hash(static_cast<std::uint32_t>(x * 131 + y * 977 + index * 104729)) & 0x1f);
  return clampByte(60 + texture + speckle);
}

}  // namespace

void drawTestPattern(PixelBuffer& picture, int index, TestPatternKind kind) {
  const int width = picture.width();
  const int height = picture.height();
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0);
    for (int x = 0; x < width; ++x) {
      row[x] = kind == TestPatternKind::smooth ? smoothLuma(x, y, index, width, height) : detailedLuma(x, y, index);
    }
  }
  const int chromaWidth = (width + 1) / 2;
  for (int y = 0; y < picture.planeHeight(1); ++y) {
    for (int x = 0; x < chromaWidth; ++x) {
      const auto cb = clampByte(128 + ((x + index) % 64) - 32);
      const auto cr = clampByte(128 + ((y * 2 + index) % 48) - 24);
      if (picture.format() == PixelFormat::nv12) {
        std::uint8_t* row = picture.plane(1) + static_cast<std::ptrdiff_t>(y) * picture.stride(1);
        row[2 * x] = cb;
        row[2 * x + 1] = cr;
      } else {
        picture.plane(1)[static_cast<std::ptrdiff_t>(y) * picture.stride(1) + x] = cb;
        picture.plane(2)[static_cast<std::ptrdiff_t>(y) * picture.stride(2) + x] = cr;
      }
    }
  }
}

double lumaPsnr(const PixelBuffer& a, const PixelBuffer& b) {
  if (a.width() != b.width() || a.height() != b.height()) return std::numeric_limits<double>::quiet_NaN();
  double squared = 0;
  for (int y = 0; y < a.height(); ++y) {
    const std::uint8_t* rowA = a.plane(0) + static_cast<std::ptrdiff_t>(y) * a.stride(0);
    const std::uint8_t* rowB = b.plane(0) + static_cast<std::ptrdiff_t>(y) * b.stride(0);
    for (int x = 0; x < a.width(); ++x) {
      const int d = rowA[x] - rowB[x];
      squared += d * d;
    }
  }
  if (squared == 0) return std::numeric_limits<double>::infinity();
  const double mse = squared / (static_cast<double>(a.width()) * a.height());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace tavrel

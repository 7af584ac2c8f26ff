#include "platform/capture/linux/bgrx_to_nv12.h"

#include <cstring>

namespace tavrel {
namespace {

// BT.709 in video range, scaled by 2^15. Each chroma row sums to zero, so greys land on 128
// exactly; the luma row sums to 219/255 of 2^15.
constexpr std::int32_t kYR = 5983, kYG = 20127, kYB = 2032;
constexpr std::int32_t kUR = -3298, kUG = -11094, kUB = 14392;
constexpr std::int32_t kVR = 14392, kVG = -13072, kVB = -1320;
constexpr int kShift = 15;

inline std::int32_t blue(std::uint32_t p) { return static_cast<std::int32_t>(p & 0xff); }
inline std::int32_t green(std::uint32_t p) { return static_cast<std::int32_t>((p >> 8) & 0xff); }
inline std::int32_t red(std::uint32_t p) { return static_cast<std::int32_t>((p >> 16) & 0xff); }

// Written as plain loops over whole rows so that the compiler vectorises them; built for
// AVX2 too, picked at load time where the processor has it. Not under ThreadSanitizer: the
// clones' resolvers run while the program loads, before its runtime is up, and crash there.
#if defined(__SANITIZE_THREAD__)
#define TAVREL_ROW_CLONES
#else
#define TAVREL_ROW_CLONES [[gnu::target_clones("avx2", "default")]]
#endif
TAVREL_ROW_CLONES void lumaRow(const std::uint32_t* src, std::uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t p = src[x];
    const std::int32_t y = kYR * red(p) + kYG * green(p) + kYB * blue(p) + (16 << kShift) + (1 << (kShift - 1));
    dst[x] = static_cast<std::uint8_t>(y >> kShift);
  }
}

// Cb and Cr of `pairs` full 2 x 2 blocks of rows `a` and `b`, written as little-endian
// (Cb, Cr) byte pairs.
TAVREL_ROW_CLONES void chromaRow(const std::uint32_t* a, const std::uint32_t* b, std::uint16_t* dst, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    const std::uint32_t p0 = a[2 * i], p1 = a[2 * i + 1], p2 = b[2 * i], p3 = b[2 * i + 1];
    const std::int32_t r = red(p0) + red(p1) + red(p2) + red(p3);
    const std::int32_t g = green(p0) + green(p1) + green(p2) + green(p3);
    const std::int32_t bl = blue(p0) + blue(p1) + blue(p2) + blue(p3);
    // The sums are four times the average: two more bits of shift.
    constexpr std::int32_t kRound = (128 << (kShift + 2)) + (1 << (kShift + 1));
    const std::int32_t u = (kUR * r + kUG * g + kUB * bl + kRound) >> (kShift + 2);
    const std::int32_t v = (kVR * r + kVG * g + kVB * bl + kRound) >> (kShift + 2);
    dst[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(u) | (static_cast<std::uint32_t>(v) << 8));
  }
}

// The block of an odd width's last column: `count` pixels of that column.
std::uint16_t chromaOf(const std::uint32_t* pixels, int count) {
  std::int32_t r = 0, g = 0, b = 0;
  for (int i = 0; i < count; ++i) {
    r += red(pixels[i]);
    g += green(pixels[i]);
    b += blue(pixels[i]);
  }
  const auto level = [count](std::int32_t sum) { return (sum + count / 2) / count; };
  const std::int32_t rr = level(r), gg = level(g), bb = level(b);
  constexpr std::int32_t kRound = (128 << kShift) + (1 << (kShift - 1));
  const std::int32_t u = (kUR * rr + kUG * gg + kUB * bb + kRound) >> kShift;
  const std::int32_t v = (kVR * rr + kVG * gg + kVB * bb + kRound) >> kShift;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(u) | (static_cast<std::uint32_t>(v) << 8));
}

#undef TAVREL_ROW_CLONES

}  // namespace

bool convertBgrxToNv12(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& out) {
  if (bgrx == nullptr || width < 1 || height < 1 || stride < width * 4 || stride % 4 != 0 ||
      !out.sameLayout(PixelFormat::nv12, width, height)) {
    return false;
  }
  const auto row = [&](int y) { return reinterpret_cast<const std::uint32_t*>(bgrx + static_cast<std::ptrdiff_t>(y) * stride); };
  for (int y = 0; y < height; ++y) lumaRow(row(y), out.plane(0) + static_cast<std::ptrdiff_t>(y) * out.stride(0), width);

  const int pairs = width / 2;
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const std::uint32_t* a = row(2 * cy);
    // An odd height's last chroma row has one row of pixels: it counts twice.
    const std::uint32_t* b = 2 * cy + 1 < height ? row(2 * cy + 1) : a;
    std::uint8_t* dst = out.plane(1) + static_cast<std::ptrdiff_t>(cy) * out.stride(1);
    // Rows are 64-byte aligned, so the byte pairs are written as 16-bit words.
    chromaRow(a, b, reinterpret_cast<std::uint16_t*>(dst), pairs);
    if (width % 2 != 0) {
      const std::uint32_t column[2] = {a[width - 1], b[width - 1]};
      const std::uint16_t last = chromaOf(column, 2);
      std::memcpy(dst + 2 * pairs, &last, sizeof last);
    }
  }
  return true;
}

}  // namespace tavrel

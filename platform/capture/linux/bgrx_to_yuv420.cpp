#include "platform/capture/linux/bgrx_to_yuv420.h"

#include <algorithm>
#include <cstring>

namespace tavrel {
namespace {

// BT.709 in video range, scaled by 2^15. Each chroma row sums to zero, so greys land on 128
// exactly; the luma row sums to 219/255 of 2^15.
constexpr std::int32_t kYR = 5983, kYG = 20127, kYB = 2032;
constexpr std::int32_t kUR = -3298, kUG = -11094, kUB = 14392;
constexpr std::int32_t kVR = 14392, kVG = -13072, kVB = -1320;
constexpr int kShift = 15;
// For the sums of a 2 x 2 block: four times the average, so two more bits of shift.
constexpr std::int32_t kBlockRound = (128 << (kShift + 2)) + (1 << (kShift + 1));

inline std::int32_t blue(std::uint32_t p) { return static_cast<std::int32_t>(p & 0xff); }
inline std::int32_t green(std::uint32_t p) { return static_cast<std::int32_t>((p >> 8) & 0xff); }
inline std::int32_t red(std::uint32_t p) { return static_cast<std::int32_t>((p >> 16) & 0xff); }

// The row loops are written plainly so that the compiler vectorises them, and inlined into one
// copy per instruction set (see convertWide): a copy picked by an ordinary test at run time,
// not by a load-time resolver, which runs before a sanitizer's runtime is up.
[[gnu::always_inline]] inline void lumaRow(const std::uint32_t* src, std::uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t p = src[x];
    const std::int32_t y = kYR * red(p) + kYG * green(p) + kYB * blue(p) + (16 << kShift) + (1 << (kShift - 1));
    dst[x] = static_cast<std::uint8_t>(y >> kShift);
  }
}

// Cb and Cr of `pairs` full 2 x 2 blocks of rows `a` and `b`, as little-endian (Cb, Cr) byte
// pairs: NV12's interleaved plane. Rows are 64-byte aligned, so the pairs go as 16-bit words.
[[gnu::always_inline]] inline void chromaRowPairs(const std::uint32_t* a, const std::uint32_t* b, std::uint16_t* dst,
                                                  int pairs) {
  for (int i = 0; i < pairs; ++i) {
    const std::uint32_t p0 = a[2 * i], p1 = a[2 * i + 1], p2 = b[2 * i], p3 = b[2 * i + 1];
    const std::int32_t r = red(p0) + red(p1) + red(p2) + red(p3);
    const std::int32_t g = green(p0) + green(p1) + green(p2) + green(p3);
    const std::int32_t bl = blue(p0) + blue(p1) + blue(p2) + blue(p3);
    const std::int32_t u = (kUR * r + kUG * g + kUB * bl + kBlockRound) >> (kShift + 2);
    const std::int32_t v = (kVR * r + kVG * g + kVB * bl + kBlockRound) >> (kShift + 2);
    dst[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(u) | (static_cast<std::uint32_t>(v) << 8));
  }
}

// The same blocks into I420's separate Cb and Cr planes.
[[gnu::always_inline]] inline void chromaRowPlanes(const std::uint32_t* a, const std::uint32_t* b, std::uint8_t* cb,
                                                   std::uint8_t* cr, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    const std::uint32_t p0 = a[2 * i], p1 = a[2 * i + 1], p2 = b[2 * i], p3 = b[2 * i + 1];
    const std::int32_t r = red(p0) + red(p1) + red(p2) + red(p3);
    const std::int32_t g = green(p0) + green(p1) + green(p2) + green(p3);
    const std::int32_t bl = blue(p0) + blue(p1) + blue(p2) + blue(p3);
    cb[i] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * bl + kBlockRound) >> (kShift + 2));
    cr[i] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * bl + kBlockRound) >> (kShift + 2));
  }
}

struct ChromaSample {
  std::uint8_t cb;
  std::uint8_t cr;
};

// The block of an odd width's last column: the column's two pixels (one row counted twice
// at an odd height's last row).
ChromaSample lastColumnChroma(std::uint32_t top, std::uint32_t bottom) {
  const auto level = [](std::int32_t sum) { return (sum + 1) / 2; };
  const std::int32_t r = level(red(top) + red(bottom));
  const std::int32_t g = level(green(top) + green(bottom));
  const std::int32_t b = level(blue(top) + blue(bottom));
  constexpr std::int32_t kRound = (128 << kShift) + (1 << (kShift - 1));
  return {static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + kRound) >> kShift),
          static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + kRound) >> kShift)};
}

// Where a conversion writes: the 4:2:0 planes at the first pixel of the converted area.
struct Target {
  std::uint8_t* plane[3];
  int stride[3];
  bool planar;
};

[[gnu::always_inline]] inline void convertRows(const std::uint8_t* bgrx, int stride, int width, int height,
                                               const Target& out) {
  const auto row = [&](int y) {
    return reinterpret_cast<const std::uint32_t*>(bgrx + static_cast<std::ptrdiff_t>(y) * stride);
  };
  const auto outRow = [&](int plane, int y) { return out.plane[plane] + static_cast<std::ptrdiff_t>(y) * out.stride[plane]; };
  for (int y = 0; y < height; ++y) lumaRow(row(y), outRow(0, y), width);

  const int pairs = width / 2;
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const std::uint32_t* a = row(2 * cy);
    // An odd height's last chroma row has one row of pixels: it counts twice.
    const std::uint32_t* b = 2 * cy + 1 < height ? row(2 * cy + 1) : a;
    const ChromaSample last = width % 2 != 0 ? lastColumnChroma(a[width - 1], b[width - 1]) : ChromaSample{};
    if (out.planar) {
      std::uint8_t* cb = outRow(1, cy);
      std::uint8_t* cr = outRow(2, cy);
      chromaRowPlanes(a, b, cb, cr, pairs);
      if (width % 2 != 0) {
        cb[pairs] = last.cb;
        cr[pairs] = last.cr;
      }
    } else {
      std::uint8_t* pairsOut = outRow(1, cy);
      chromaRowPairs(a, b, reinterpret_cast<std::uint16_t*>(pairsOut), pairs);
      if (width % 2 != 0) {
        pairsOut[2 * pairs] = last.cb;
        pairsOut[2 * pairs + 1] = last.cr;
      }
    }
  }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void convertWide(const std::uint8_t* bgrx, int stride, int width, int height, const Target& out) {
  convertRows(bgrx, stride, width, height, out);
}

bool processorHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void convertBaseline(const std::uint8_t* bgrx, int stride, int width, int height, const Target& out) {
  convertRows(bgrx, stride, width, height, out);
}

void convert(const std::uint8_t* bgrx, int stride, int width, int height, const Target& out,
             ConversionInstructions instructions) {
#if defined(__x86_64__)
  if (instructions == ConversionInstructions::best && processorHasAvx2()) {
    convertWide(bgrx, stride, width, height, out);
    return;
  }
#endif
  (void)instructions;
  convertBaseline(bgrx, stride, width, height, out);
}

// The planes of `out` from pixel (x, y) on; x and y are even.
Target targetAt(PixelBuffer& out, int x, int y) {
  Target t{};
  t.planar = out.format() == PixelFormat::i420;
  t.plane[0] = out.plane(0) + static_cast<std::ptrdiff_t>(y) * out.stride(0) + x;
  t.stride[0] = out.stride(0);
  const int chromaBytes = t.planar ? 1 : 2;
  for (int i = 1; i < out.planeCount(); ++i) {
    t.plane[i] = out.plane(i) + static_cast<std::ptrdiff_t>(y / 2) * out.stride(i) + x / 2 * chromaBytes;
    t.stride[i] = out.stride(i);
  }
  return t;
}

bool validSource(const std::uint8_t* bgrx, int stride, int width, int height, const PixelBuffer& out) {
  return bgrx != nullptr && width >= 1 && height >= 1 && stride >= width * 4 && stride % 4 == 0 &&
         out.width() == width && out.height() == height;
}

}  // namespace

bool convertBgrxToYuv420(const std::uint8_t* bgrx, int stride, int width, int height, PixelBuffer& out,
                         ConversionInstructions instructions) {
  if (!validSource(bgrx, stride, width, height, out)) return false;
  convert(bgrx, stride, width, height, targetAt(out, 0, 0), instructions);
  return true;
}

PixelArea evenOutward(const PixelArea& area, int width, int height) {
  const int left = std::clamp(area.x, 0, width);
  const int top = std::clamp(area.y, 0, height);
  const int right = std::clamp(area.x + area.width, 0, width);
  const int bottom = std::clamp(area.y + area.height, 0, height);
  if (right <= left || bottom <= top) return {};
  const int x0 = left & ~1;
  const int y0 = top & ~1;
  return {x0, y0, std::min((right + 1) & ~1, width) - x0, std::min((bottom + 1) & ~1, height) - y0};
}

bool convertBgrxToYuv420Area(const std::uint8_t* bgrx, int stride, int width, int height, const PixelArea& area,
                             PixelBuffer& out, ConversionInstructions instructions) {
  if (!validSource(bgrx, stride, width, height, out)) return false;
  const PixelArea a = evenOutward(area, width, height);
  if (a.width == 0) return true;
  const std::uint8_t* from = bgrx + static_cast<std::ptrdiff_t>(a.y) * stride + static_cast<std::ptrdiff_t>(a.x) * 4;
  convert(from, stride, a.width, a.height, targetAt(out, a.x, a.y), instructions);
  return true;
}

}  // namespace tavrel

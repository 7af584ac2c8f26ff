#include "platform/capture/linux/bgrx_to_yuv420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tavrel {
namespace {

// BT.709, video range, in double precision: the truth the fixed-point converter must meet.
std::array<double, 3> reference(double r, double g, double b) {
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219.0 / 255 * y, 128 + 224.0 / 255 * (b - y) / 1.8556, 128 + 224.0 / 255 * (r - y) / 1.5748};
}

std::uint32_t pixel(int r, int g, int b) {
  return static_cast<std::uint32_t>(b) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(r) << 16 |
         0xffu << 24;
}

// A picture of `width` x `height` stored with `padding` unused pixels after each row.
struct Source {
  int width, height, padding;
  std::vector<std::uint32_t> pixels;
  Source(int w, int h, int pad) : width(w), height(h), padding(pad), pixels(static_cast<std::size_t>((w + pad) * h)) {}
  std::uint32_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y * (width + padding) + x)]; }
  int stride() const { return (width + padding) * 4; }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
};

// Cb, Cr of chroma sample (cx, cy) in either layout.
std::array<int, 2> chromaAt(const PixelBuffer& picture, int cx, int cy) {
  if (picture.format() == PixelFormat::nv12) {
    const std::uint8_t* pair = picture.plane(1) + cy * picture.stride(1) + cx * 2;
    return {pair[0], pair[1]};
  }
  return {picture.plane(1)[cy * picture.stride(1) + cx], picture.plane(2)[cy * picture.stride(2) + cx]};
}

std::shared_ptr<PixelBuffer> convert(const Source& source, PixelFormat format,
                                     ConversionInstructions instructions = ConversionInstructions::best) {
  auto out = PixelBuffer::make(format, source.width, source.height);
  EXPECT_TRUE(convertBgrxToYuv420(source.bytes(), source.stride(), source.width, source.height, *out, instructions));
  return out;
}

constexpr PixelFormat kLayouts[] = {PixelFormat::nv12, PixelFormat::i420};

TEST(BgrxToYuv420Test, SolidColoursMeetTheBt709VideoRangeValuesInEitherLayout) {
  struct Case {
    int r, g, b;
    int y, cb, cr;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 63, 102, 240},     {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
      {255, 255, 0, 219, 16, 138},   {0, 255, 255, 188, 154, 16},    {255, 0, 255, 78, 214, 230},
  };
  for (const PixelFormat format : kLayouts) {
    for (const Case& c : cases) {
      Source source(4, 4, 0);
      std::ranges::fill(source.pixels, pixel(c.r, c.g, c.b));
      const auto out = convert(source, format);
      SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(format) << " rgb " << c.r << "," << c.g << ","
                                      << c.b);
      EXPECT_EQ(out->plane(0)[out->stride(0) + 1], c.y);
      EXPECT_EQ(chromaAt(*out, 1, 1), (std::array<int, 2>{c.cb, c.cr}));
    }
  }
}

// Every sample of busy pictures of many sizes (odd widths and heights, sizes around the vector
// widths, padded rows), in both layouts and on both instruction paths, against the formula:
// luma per pixel, chroma from the average of each 2 x 2 block (the ragged last column and row
// average what they have). The unused fourth byte never matters. Both paths agree byte for byte.
TEST(BgrxToYuv420Test, EverySampleMatchesTheFormulaForEverySizeLayoutAndPath) {
  struct Size {
    int width, height, padding;
  };
  const Size sizes[] = {{1, 1, 0}, {2, 2, 0}, {3, 1, 1}, {1, 5, 0}, {7, 3, 2}, {16, 4, 0}, {31, 9, 0},
                        {33, 2, 5}, {37, 11, 3}, {64, 6, 0}, {65, 7, 1}, {130, 3, 2}};
  for (const Size& size : sizes) {
    Source source(size.width, size.height, size.padding);
    for (int y = 0; y < source.height; ++y) {
      for (int x = 0; x < source.width + source.padding; ++x) {
        const auto n = static_cast<std::uint32_t>(y * 131 + x * 71);
        source.at(x, y) = (n * 2654435761u) ^ (n << 24);
      }
    }
    const auto channel = [&](int x, int y, int shift) { return static_cast<double>((source.at(x, y) >> shift) & 0xff); };
    for (const PixelFormat format : kLayouts) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " layout " << static_cast<int>(format));
      const auto out = convert(source, format);
      const auto baseline = convert(source, format, ConversionInstructions::baseline);
      for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
          const double expected = reference(channel(x, y, 16), channel(x, y, 8), channel(x, y, 0))[0];
          ASSERT_NEAR(out->plane(0)[y * out->stride(0) + x], expected, 1.0) << "luma at " << x << "," << y;
          ASSERT_EQ(out->plane(0)[y * out->stride(0) + x], baseline->plane(0)[y * baseline->stride(0) + x]);
        }
      }
      for (int cy = 0; cy < (source.height + 1) / 2; ++cy) {
        for (int cx = 0; cx < (source.width + 1) / 2; ++cx) {
          std::array<double, 3> sum{};
          int count = 0;
          for (int y = 2 * cy; y < std::min(2 * cy + 2, source.height); ++y) {
            for (int x = 2 * cx; x < std::min(2 * cx + 2, source.width); ++x) {
              for (int i = 0; i < 3; ++i) sum[i] += channel(x, y, 16 - 8 * i);
              ++count;
            }
          }
          const auto expected = reference(sum[0] / count, sum[1] / count, sum[2] / count);
          const auto got = chromaAt(*out, cx, cy);
          ASSERT_NEAR(got[0], expected[1], 1.0) << "Cb at " << cx << "," << cy;
          ASSERT_NEAR(got[1], expected[2], 1.0) << "Cr at " << cx << "," << cy;
          ASSERT_EQ(got, chromaAt(*baseline, cx, cy)) << "paths differ at " << cx << "," << cy;
        }
      }
    }
  }
}

// An area converted alone comes out exactly as the whole picture's conversion has it, grown to
// the even edges 4:2:0 needs (ragged last columns and rows included), on both instruction
// paths; every sample outside it is left as it was.
TEST(BgrxToYuv420Test, AnAreaConvertedAloneEqualsTheWholeConversionThereAndLeavesTheRest) {
  struct Case {
    int width, height;
    PixelArea area, written;
  };
  const Case cases[] = {
      {64, 32, {10, 6, 20, 8}, {10, 6, 20, 8}},   // even edges
      {64, 32, {11, 7, 5, 3}, {10, 6, 6, 4}},     // odd edges grow outward
      {37, 11, {30, 8, 20, 20}, {30, 8, 7, 3}},   // clipped to an odd picture's ragged edge
      {37, 11, {-5, -5, 8, 8}, {0, 0, 4, 4}},     // clipped at the origin
      {37, 11, {0, 0, 37, 11}, {0, 0, 37, 11}},   // the whole picture
      {64, 32, {70, 3, 5, 5}, {}},                // outside: nothing
      {37, 11, {37, 3, 5, 5}, {}},                // just past an odd edge: nothing
  };
  for (const Case& c : cases) {
    Source source(c.width, c.height, 3);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width + 3; ++x) source.at(x, y) = static_cast<std::uint32_t>(y * 131 + x * 71) * 2654435761u;
    EXPECT_EQ(evenOutward(c.area, c.width, c.height), c.written);
    const PixelArea& w = c.written;
    const auto inside = [&](int x, int y) { return x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height; };
    for (const PixelFormat format : kLayouts) {
      const auto whole = convert(source, format);
      for (const auto instructions : {ConversionInstructions::best, ConversionInstructions::baseline}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " area " << c.area.x << "," << c.area.y
                                          << " layout " << static_cast<int>(format) << " path "
                                          << static_cast<int>(instructions));
        auto out = PixelBuffer::make(format, c.width, c.height);
        out->fill(1, 2, 3);
        ASSERT_TRUE(
            convertBgrxToYuv420Area(source.bytes(), source.stride(), c.width, c.height, c.area, *out, instructions));
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x) {
            const int got = out->plane(0)[y * out->stride(0) + x];
            ASSERT_EQ(got, inside(x, y) ? whole->plane(0)[y * whole->stride(0) + x] : 1) << "luma at " << x << "," << y;
          }
        for (int cy = 0; cy < (c.height + 1) / 2; ++cy)
          for (int cx = 0; cx < (c.width + 1) / 2; ++cx) {
            const auto expected = inside(2 * cx, 2 * cy) ? chromaAt(*whole, cx, cy) : std::array<int, 2>{2, 3};
            ASSERT_EQ(chromaAt(*out, cx, cy), expected) << "chroma at " << cx << "," << cy;
          }
      }
    }
  }
  auto smaller = PixelBuffer::make(PixelFormat::i420, 6, 4);
  Source source(8, 4, 0);
  EXPECT_FALSE(convertBgrxToYuv420Area(source.bytes(), source.stride(), 8, 4, {0, 0, 2, 2}, *smaller));
}

TEST(BgrxToYuv420Test, RefusesAnOutputOfAnotherSizeOrARowShorterThanThePicture) {
  Source source(8, 4, 0);
  for (const PixelFormat format : kLayouts) {
    const auto smaller = PixelBuffer::make(format, 6, 4);
    auto right = PixelBuffer::make(format, 8, 4);
    right->fill(1, 2, 3);
    EXPECT_FALSE(convertBgrxToYuv420(source.bytes(), source.stride(), 8, 4, *smaller));
    EXPECT_FALSE(convertBgrxToYuv420(source.bytes(), 8 * 4 - 4, 8, 4, *right));
    EXPECT_FALSE(convertBgrxToYuv420(nullptr, source.stride(), 8, 4, *right));
    EXPECT_EQ(right->plane(0)[0], 1);  // nothing written
  }
}

}  // namespace
}  // namespace tavrel

#include "host/displays/frame_cropper.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace tavrel {
namespace {

constexpr std::uint8_t kFill = 250;
constexpr std::uint8_t kPadding = 0xAB;

// A plane whose samples differ by position (never the fill or padding byte).
struct Plane {
  std::int64_t width, height, bytesPerPixel, bytesPerRow;
  std::vector<std::uint8_t> bytes;

  Plane(std::int64_t w, std::int64_t h, std::int64_t b, std::int64_t padding, bool pattern)
      : width(w), height(h), bytesPerPixel(b), bytesPerRow(w * b + padding),
        bytes(static_cast<std::size_t>(bytesPerRow * h), kPadding) {
    for (std::int64_t r = 0; r < h; ++r) {
      for (std::int64_t x = 0; x < w * b; ++x) at(r, x) = pattern ? static_cast<std::uint8_t>((r * 31 + x * 7) % 200 + 1) : 0;
    }
  }
  std::uint8_t& at(std::int64_t row, std::int64_t byte) { return bytes[static_cast<std::size_t>(row * bytesPerRow + byte)]; }
  FrameCropper::PlaneView view() { return {bytes.data(), width, height, bytesPerRow}; }
};

// Every destination byte is the source byte at the same place of the region, or the fill
// outside the source; padding bytes stay as they were.
void expectRegion(Plane& source, Plane& destination, std::int64_t originX, std::int64_t originY) {
  const std::int64_t b = destination.bytesPerPixel;
  for (std::int64_t r = 0; r < destination.height; ++r) {
    for (std::int64_t x = 0; x < destination.bytesPerRow; ++x) {
      const std::uint8_t got = destination.at(r, x);
      if (x >= destination.width * b) {
        ASSERT_EQ(got, kPadding) << "padding written at row " << r << " byte " << x;
        continue;
      }
      const std::int64_t sr = originY + r;
      const std::int64_t sx = originX * b + x;
      const bool inSource = sr >= 0 && sr < source.height && sx >= 0 && sx < source.width * b;
      ASSERT_EQ(got, inSource ? source.at(sr, sx) : kFill) << "row " << r << " byte " << x;
    }
  }
}

struct RegionCase {
  const char* name;
  std::int64_t sourceW, sourceH, destW, destH, bytesPerPixel, destPadding, originX, originY;
};

TEST(FrameCropperTest, WritesTheRegionAndFillsWhatLiesOutsideTheSource) {
  const RegionCase cases[] = {
      {"whole source", 64, 36, 64, 36, 1, 0, 0, 0},
      {"inside", 64, 36, 20, 10, 1, 0, 7, 5},
      {"luma left and above", 64, 36, 32, 16, 1, 0, -10, -4},
      {"chroma pairs left and above", 32, 18, 16, 8, 2, 0, -5, -2},
      {"past right and bottom", 64, 36, 32, 16, 1, 0, 50, 30},
      {"larger than source on all sides", 20, 10, 40, 30, 1, 0, -7, -9},
      {"wholly right", 64, 36, 32, 16, 1, 0, 64, 0},
      {"wholly above", 64, 36, 32, 16, 2, 0, 0, -16},
      {"padded destination with margins", 64, 36, 32, 16, 1, 24, -3, 30},
      {"padded chroma wholly outside", 32, 18, 16, 8, 2, 8, -100, 3},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Plane source(c.sourceW, c.sourceH, c.bytesPerPixel, 4, true);
    Plane destination(c.destW, c.destH, c.bytesPerPixel, c.destPadding, false);
    ASSERT_TRUE(FrameCropper{}.cropPlane(source.view(), destination.view(), static_cast<int>(c.bytesPerPixel),
                                         c.originX, c.originY, kFill));
    expectRegion(source, destination, c.originX, c.originY);
  }
}

TEST(FrameCropperTest, RegionInsideTheSourceWritesNoFill) {
  Plane source(64, 36, 1, 0, true);
  Plane destination(64, 36, 1, 0, false);
  ASSERT_TRUE(FrameCropper{}.cropPlane(source.view(), destination.view(), 1, 0, 0, kFill));
  EXPECT_EQ(destination.bytes, source.bytes);
}

TEST(FrameCropperTest, RefusesImpossiblePlanesAndLeavesTheDestinationUntouched) {
  struct Refusal {
    const char* name;
    FrameCropper::PlaneView source, destination;
  };
  Plane source(64, 36, 1, 0, true);
  Plane destination(32, 16, 1, 0, false);
  const auto src = source.view();
  const auto dst = destination.view();
  const Refusal cases[] = {
      {"destination width 0", src, {dst.data, 0, 16, 32}},
      {"source height negative", {src.data, 64, -1, 64}, dst},
      {"no source memory", {nullptr, 64, 36, 64}, dst},
      {"no destination memory", src, {nullptr, 32, 16, 32}},
      {"destination rows shorter than the width", src, {dst.data, 32, 16, 31}},
      {"source rows shorter than the width", {src.data, 64, 36, 63}, dst},
      {"width whose row length overflows 32 bits", {src.data, std::int64_t{1} << 31, 1, 64}, dst},
  };
  const std::vector<std::uint8_t> before = destination.bytes;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(FrameCropper{}.cropPlane(c.source, c.destination, 1, 0, 0, kFill));
    EXPECT_EQ(destination.bytes, before);
  }
}

TEST(FrameCropperTest, CropsBothPlanesOfNv12PicturesIntoBlackMargins) {
  auto source = PixelBuffer::make(PixelFormat::nv12, 64, 36);
  auto destination = PixelBuffer::make(PixelFormat::nv12, 32, 16);
  ASSERT_TRUE(source && destination);
  source->fill(200, 60, 180);
  const FrameCropper cropper;
  ASSERT_TRUE(cropper.crop(*source, *destination, 0, 1, -10, -4, 16));
  ASSERT_TRUE(cropper.crop(*source, *destination, 1, 2, -5, -2, 128));
  EXPECT_EQ(destination->plane(0)[0], 16);                        // top-left margin
  EXPECT_EQ(destination->plane(0)[4 * destination->stride(0) + 10], 200);  // first copied sample
  EXPECT_EQ(destination->plane(0)[4 * destination->stride(0) + 9], 16);
  const std::uint8_t* chroma = destination->plane(1) + 2 * destination->stride(1);
  EXPECT_EQ(chroma[9], 128);
  EXPECT_EQ(chroma[10], 60);
  EXPECT_EQ(chroma[11], 180);
  EXPECT_FALSE(cropper.crop(*source, *destination, 2, 1, 0, 0, 16));  // nv12 has two planes
}

// A picture whose every sample tells its place: luma, Cb and Cr each a different function of
// the position, laid out in `format`.
std::shared_ptr<PixelBuffer> patterned(PixelFormat format, int width, int height) {
  auto picture = PixelBuffer::make(format, width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture->plane(0)[y * picture->stride(0) + x] = static_cast<std::uint8_t>((x * 3 + y * 5) % 200 + 20);
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      const auto cb = static_cast<std::uint8_t>((x * 7 + y) % 90 + 20);
      const auto cr = static_cast<std::uint8_t>((x + y * 11) % 90 + 140);
      if (format == PixelFormat::nv12) {
        picture->plane(1)[y * picture->stride(1) + 2 * x] = cb;
        picture->plane(1)[y * picture->stride(1) + 2 * x + 1] = cr;
      } else {
        picture->plane(1)[y * picture->stride(1) + x] = cb;
        picture->plane(2)[y * picture->stride(2) + x] = cr;
      }
    }
  }
  return picture;
}

std::array<int, 3> sampleAt(const PixelBuffer& picture, int x, int y) {
  const int luma = picture.plane(0)[y * picture.stride(0) + x];
  if (picture.format() == PixelFormat::nv12) {
    const std::uint8_t* pair = picture.plane(1) + (y / 2) * picture.stride(1) + (x / 2) * 2;
    return {luma, pair[0], pair[1]};
  }
  return {luma, picture.plane(1)[(y / 2) * picture.stride(1) + x / 2], picture.plane(2)[(y / 2) * picture.stride(2) + x / 2]};
}

// Whole pictures in either layout, cut into either layout: every sample is the source's at the
// same place of the region, or video-range black outside it.
TEST(FrameCropperTest, CutsPicturesOfEitherLayoutIntoEitherWithBlackMargins) {
  struct Region {
    const char* name;
    int width, height;
    std::int64_t originX, originY;
  };
  const Region regions[] = {
      {"inside", 32, 16, 8, 6}, {"left and above", 32, 16, -10, -4}, {"past right and bottom", 32, 16, 50, 30},
      {"larger on all sides", 80, 44, -6, -4}, {"whole", 64, 36, 0, 0}, {"odd width inside", 31, 15, 2, 2}};
  const PixelFormat layouts[] = {PixelFormat::nv12, PixelFormat::i420};
  for (const PixelFormat from : layouts) {
    for (const PixelFormat to : layouts) {
      const auto source = patterned(from, 64, 36);
      const auto reference = patterned(PixelFormat::i420, 64, 36);
      for (const Region& region : regions) {
        SCOPED_TRACE(::testing::Message() << region.name << " from " << static_cast<int>(from) << " to "
                                        << static_cast<int>(to));
        auto destination = PixelBuffer::make(to, region.width, region.height);
        ASSERT_TRUE(FrameCropper{}.cropPicture(*source, *destination, region.originX, region.originY));
        for (int y = 0; y < region.height; ++y) {
          for (int x = 0; x < region.width; ++x) {
            const std::int64_t sx = region.originX + x;
            const std::int64_t sy = region.originY + y;
            const bool inside = sx >= 0 && sx < 64 && sy >= 0 && sy < 36;
            const std::array<int, 3> expected =
                inside ? sampleAt(*reference, static_cast<int>(sx), static_cast<int>(sy)) : std::array<int, 3>{16, 128, 128};
            ASSERT_EQ(sampleAt(*destination, x, y), expected) << "at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(FrameCropperTest, RefusesAnOddOriginWhereChromaCannotLineUp) {
  const auto source = patterned(PixelFormat::i420, 64, 36);
  auto destination = PixelBuffer::make(PixelFormat::i420, 32, 16);
  destination->fill(1, 2, 3);
  EXPECT_FALSE(FrameCropper{}.cropPicture(*source, *destination, 3, 0));
  EXPECT_FALSE(FrameCropper{}.cropPicture(*source, *destination, 0, -1));
  EXPECT_EQ(sampleAt(*destination, 0, 0), (std::array<int, 3>{1, 2, 3}));
}

}  // namespace
}  // namespace tavrel

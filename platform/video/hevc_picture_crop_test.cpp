#include "platform/video/hevc_picture_crop.h"

#include <gtest/gtest.h>

#include "tests/support/hex_bytes.h"

namespace tavrel::hevc {
namespace {

// Parameter sets as x265 writes them (with emulation-prevention bytes): 32 x 32 without a
// window, 34 x 40 coded as 40 x 40 with a window, 1920 x 1080 without one.
const Bytes kSps32 = testing::hexBytes("42010101600000030090000003000003001ea04208596eae4c2e010000030001000003003c08");
const Bytes kSps34x40 = testing::hexBytes("42010101600000030090000003000003001ea0520a72796eae4c2e010000030001000003003c08");
const Bytes kSps1080 = testing::hexBytes("42010101600000030090000003000003007ba003c08010e596eae4c2e010000003001000000303c080");

// No start code or reserved pattern may appear inside a NAL unit.
bool escaped(ByteView unit) {
  for (std::size_t i = 2; i < unit.size(); ++i) {
    if (unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] <= 2) return false;
  }
  return true;
}

TEST(HevcPictureCrop, TheEncodersParameterSetsAreRead) {
  EXPECT_EQ(readPictureCrop(kSps32), (PictureCrop{32, 32, 0, 0, 0, 0}));
  EXPECT_EQ(readPictureCrop(kSps34x40), (PictureCrop{40, 40, 0, 6, 0, 0}));
  EXPECT_EQ(readPictureCrop(kSps1080), (PictureCrop{1920, 1080, 0, 0, 0, 0}));
}

TEST(HevcPictureCrop, CroppingMoreAddsToTheWindowAndKeepsTheRest) {
  struct Case {
    const Bytes* sps;
    int right, bottom;
    PictureCrop expected;
  };
  for (const Case& c : {Case{&kSps32, 16, 16, {32, 32, 0, 16, 0, 16}}, Case{&kSps32, 0, 14, {32, 32, 0, 0, 0, 14}},
                        Case{&kSps34x40, 0, 24, {40, 40, 0, 6, 0, 24}}, Case{&kSps34x40, 2, 0, {40, 40, 0, 8, 0, 0}},
                        Case{&kSps1080, 1200, 60, {1920, 1080, 0, 1200, 0, 60}},
                        Case{&kSps32, 0, 0, {32, 32, 0, 0, 0, 0}}}) {
    SCOPED_TRACE(::testing::Message() << c.right << "," << c.bottom);
    const auto cropped = cropMore(*c.sps, c.right, c.bottom);
    ASSERT_TRUE(cropped.has_value());
    EXPECT_EQ(readPictureCrop(*cropped), c.expected);
    EXPECT_TRUE(escaped(*cropped));
    EXPECT_EQ((*cropped)[0], (*c.sps)[0]);
    EXPECT_EQ((*cropped)[1], (*c.sps)[1]);
    // Cropping nothing more from a unit with a window gives the same unit.
    if (c.sps == &kSps34x40) {
      EXPECT_EQ(*cropMore(*c.sps, 0, 0), *c.sps);
    }
  }
}

TEST(HevcPictureCrop, EveryCropOfASmallPictureStaysEscapedAndReadable) {
  for (int right = 0; right < 32; right += 2) {
    for (int bottom = 0; bottom < 32; bottom += 2) {
      const auto cropped = cropMore(kSps32, right, bottom);
      ASSERT_TRUE(cropped.has_value()) << right << "," << bottom;
      ASSERT_TRUE(escaped(*cropped)) << right << "," << bottom;
      ASSERT_EQ(readPictureCrop(*cropped), (PictureCrop{32, 32, 0, right, 0, bottom}));
    }
  }
}

TEST(HevcPictureCrop, BadUnitsAndCropsAreRefused) {
  Bytes subLayers = kSps32;
  subLayers[2] |= 0x02;  // sps_max_sub_layers_minus1 = 1
  struct Case {
    const char* name;
    Bytes sps;
    int right, bottom;
    VideoStatus status;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0, VideoStatus::badData},
      {"header only", Bytes(kSps32.begin(), kSps32.begin() + 2), 0, 0, VideoStatus::badData},
      {"cut inside the profile", Bytes(kSps32.begin(), kSps32.begin() + 8), 0, 0, VideoStatus::badData},
      {"sub-layers", subLayers, 0, 0, VideoStatus::unsupported},
      {"odd right", kSps32, 3, 0, VideoStatus::badParameter},
      {"odd bottom", kSps32, 0, 5, VideoStatus::badParameter},
      {"negative", kSps32, -2, 0, VideoStatus::badParameter},
      {"nothing left", kSps32, 32, 0, VideoStatus::badParameter},
      {"nothing left under the window", kSps34x40, 34, 0, VideoStatus::badParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cropped = cropMore(c.sps, c.right, c.bottom);
    ASSERT_FALSE(cropped.has_value());
    EXPECT_EQ(cropped.error(), c.status);
  }
  EXPECT_EQ(readPictureCrop(subLayers).error(), VideoStatus::unsupported);
  EXPECT_EQ(readPictureCrop(Bytes(kSps32.begin(), kSps32.begin() + 8)).error(), VideoStatus::badData);
}

}  // namespace
}  // namespace tavrel::hevc

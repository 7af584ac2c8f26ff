#include "platform/imaging/png_image.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(PngImageTest, APictureComesBackFromItsFileAsItWasWithItsTransparency) {
  RGBAPicture picture{3, 2, {}};
  for (int i = 0; i < 6; ++i) {
    picture.rgba.insert(picture.rgba.end(), {static_cast<std::uint8_t>(40 * i), 200, 10, static_cast<std::uint8_t>(i * 50)});
  }
  const auto file = png_file::encode(picture);
  ASSERT_TRUE(file);
  ASSERT_GT(file->size(), 8U);
  EXPECT_EQ((*file)[1], 'P');
  EXPECT_EQ((*file)[2], 'N');
  EXPECT_EQ((*file)[3], 'G');
  EXPECT_EQ(png_file::decode(*file), picture);
}

TEST(PngImageTest, AnEmptyOrMismatchedPictureAndBytesThatAreNoPngGiveNothing) {
  EXPECT_FALSE(png_file::encode(RGBAPicture{}));
  EXPECT_FALSE(png_file::encode(RGBAPicture{2, 2, Bytes(15, 0)}));
  const Bytes junk{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_FALSE(png_file::decode(junk));
}

}  // namespace
}  // namespace tavrel

#include "platform/imaging/linux/codec_still_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace tavrel {
namespace {

// A video-range frame of one colour (BT.709): pure red is Y 63, Cb 102, Cr 240.
std::shared_ptr<PixelBuffer> frame(int width, int height, std::uint8_t y = 63, std::uint8_t cb = 102,
                                   std::uint8_t cr = 240) {
  auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
  buffer->fill(y, cb, cr);
  return buffer;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

std::optional<Decoded> decodeJPEG(const Bytes& file) {
  tjhandle decompressor = tjInitDecompress();
  Decoded out;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(decompressor, file.data(), file.size(), &out.width, &out.height, &subsampling,
                          &colourspace) != 0) {
    tjDestroy(decompressor);
    return std::nullopt;
  }
  out.rgb.resize(static_cast<std::size_t>(out.width * out.height * 3));
  const int status = tjDecompress2(decompressor, file.data(), file.size(), out.rgb.data(), out.width, 0, out.height,
                                   TJPF_RGB, 0);
  tjDestroy(decompressor);
  if (status != 0) return std::nullopt;
  return out;
}

TEST(CodecStillEncoderTest, AFrameIsHeldToTheLongestSideAndNeverEnlarged) {
  EXPECT_EQ(CodecStillEncoder::scaledSize(1000, 500, 2560), (std::pair{1000, 500}));
  EXPECT_EQ(CodecStillEncoder::scaledSize(5120, 2880, 1280), (std::pair{1280, 720}));
  EXPECT_EQ(CodecStillEncoder::scaledSize(2880, 5120, 1280), (std::pair{720, 1280}));
  EXPECT_EQ(CodecStillEncoder::scaledSize(3000, 1001, 1280), (std::pair{1280, 428}));
  EXPECT_EQ(CodecStillEncoder::scaledSize(20000, 1, 1280), (std::pair{1280, 1}));

  CodecStillEncoder encoder;
  const auto small = encoder.scale(*frame(1000, 500), 2560);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 1000);
  EXPECT_EQ(small->height, 500);
  const auto large = encoder.scale(*frame(2560, 1440), 1280);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->width, 1280);
  EXPECT_EQ(large->height, 720);
  EXPECT_EQ(large->rgb.size(), 1280U * 720 * 3);
}

// The capture's video-range colours come out as the full-range colours they stand for.
TEST(CodecStillEncoderTest, AVideoRangeFrameBecomesItsFullRangeColoursInAJPEGFile) {
  CodecStillEncoder encoder;
  const auto picture = encoder.scale(*frame(640, 360), 2560);
  ASSERT_TRUE(picture);
  const std::uint8_t* middle = &picture->rgb[static_cast<std::size_t>((180 * 640 + 320) * 3)];
  EXPECT_NEAR(middle[0], 255, 4);
  EXPECT_NEAR(middle[1], 0, 4);
  EXPECT_NEAR(middle[2], 0, 4);

  const auto file = encoder.encode(*picture, StillFormat::jpeg, 0.7);
  ASSERT_TRUE(file);
  ASSERT_GE(file->size(), 4U);
  EXPECT_EQ((*file)[0], 0xFF);
  EXPECT_EQ((*file)[1], 0xD8);
  const auto decoded = decodeJPEG(*file);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640);
  EXPECT_EQ(decoded->height, 360);
  const std::uint8_t* seen = &decoded->rgb[static_cast<std::size_t>((180 * 640 + 320) * 3)];
  EXPECT_NEAR(seen[0], 255, 12);
  EXPECT_NEAR(seen[1], 0, 12);
  EXPECT_NEAR(seen[2], 0, 12);

  // A lower quality makes a smaller file of a busy picture.
  RGBPicture busy{256, 256, {}};
  std::srand(7);
  for (int i = 0; i < 256 * 256 * 3; ++i) busy.rgb.push_back(static_cast<std::uint8_t>(std::rand()));
  EXPECT_LT(encoder.encode(busy, StillFormat::jpeg, 0.55)->size(), encoder.encode(busy, StillFormat::jpeg, 0.7)->size());
}

TEST(CodecStillEncoderTest, NoHEICIsWrittenSoTheCallerFallsBackToJPEG) {
  CodecStillEncoder encoder;
  const auto picture = encoder.scale(*frame(320, 240), 2560);
  ASSERT_TRUE(picture);
  EXPECT_FALSE(encoder.encode(*picture, StillFormat::heic, 0.7));
  EXPECT_TRUE(encoder.encode(*picture, StillFormat::jpeg, 0.7));
}

TEST(CodecStillEncoderTest, EmptyFramesAndMismatchedPicturesGiveNothing) {
  CodecStillEncoder encoder;
  EXPECT_FALSE(encoder.scale(*frame(16, 16), 0));
  EXPECT_FALSE(encoder.encode(RGBPicture{}, StillFormat::jpeg, 0.7));
  EXPECT_FALSE(encoder.encode(RGBPicture{4, 4, std::vector<std::uint8_t>(10)}, StillFormat::jpeg, 0.7));
}

}  // namespace
}  // namespace tavrel

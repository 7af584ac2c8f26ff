#include "platform/capture/linux/screen_frame_shaper.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace tavrel {
namespace {

constexpr int kCastWidth = 640;
constexpr int kCastHeight = 480;

struct CastColour {
  std::uint8_t r, g, b;
  int y, cb, cr;  // BT.709, video range
};
constexpr CastColour kCastRed{255, 0, 0, 63, 102, 240};
constexpr CastColour kCastGreen{0, 255, 0, 173, 42, 26};
constexpr CastColour kCastBlue{0, 0, 255, 32, 240, 118};

std::array<int, 3> shapedSampleAt(const PixelBuffer& picture, int x, int y) {
  const int luma = picture.plane(0)[y * picture.stride(0) + x];
  if (picture.format() == PixelFormat::i420) {
    return {luma, picture.plane(1)[(y / 2) * picture.stride(1) + x / 2],
            picture.plane(2)[(y / 2) * picture.stride(2) + x / 2]};
  }
  const std::uint8_t* chroma = picture.plane(1) + (y / 2) * picture.stride(1) + (x / 2) * 2;
  return {luma, chroma[0], chroma[1]};
}

// Every picture of a scaled stream is converted with the BT.709 matrix, the first and the
// ones after it with the same shape (the conversion kept) or a new one (made again), and
// shows the newest pixels.
TEST(ScreenFrameShaperTest, ScaledPicturesKeepTheBt709MatrixPictureAfterPicture) {
  const CaptureDisplay display{1, {0, 0, kCastWidth, kCastHeight}, kCastWidth, kCastHeight, 1};
  struct Step {
    PixelFormat format;
    int width, height;
    std::optional<DisplayRect> source;
    const CastColour* colour;
  };
  const Step steps[] = {
      {PixelFormat::nv12, 160, 120, std::nullopt, &kCastRed},
      {PixelFormat::nv12, 160, 120, std::nullopt, &kCastGreen},
      {PixelFormat::nv12, 160, 120, std::nullopt, &kCastBlue},
      {PixelFormat::i420, 320, 240, std::nullopt, &kCastRed},
      {PixelFormat::nv12, 160, 120, std::nullopt, &kCastGreen},
      {PixelFormat::i420, 100, 50, DisplayRect{100, 100, 200, 100}, &kCastBlue},
      {PixelFormat::i420, 100, 50, DisplayRect{100, 100, 200, 100}, &kCastRed},
  };
  ScreenFrameShaper shaper;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kCastWidth) * kCastHeight * 4);
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "picture " << index++ << ": " << step.width << "x" << step.height);
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
      pixels[at] = step.colour->b;
      pixels[at + 1] = step.colour->g;
      pixels[at + 2] = step.colour->r;
      pixels[at + 3] = 0xff;
    }
    const ReceivedScreenFrame frame{
        .pixels = pixels.data(), .stride = kCastWidth * 4, .width = kCastWidth, .height = kCastHeight};
    StreamConfiguration configuration;
    configuration.width = step.width;
    configuration.height = step.height;
    configuration.pixelFormat = step.format;
    configuration.sourceRect = step.source;
    const auto picture = shaper.shape(frame, display, configuration);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(picture->sameLayout(step.format, step.width, step.height));
    for (const auto& [x, y] : {std::pair{step.width / 2, step.height / 2}, std::pair{1, 1},
                               std::pair{step.width - 2, step.height - 2}}) {
      const auto got = shapedSampleAt(*picture, x, y);
      EXPECT_NEAR(got[0], step.colour->y, 2) << "Y at " << x << "," << y;
      EXPECT_NEAR(got[1], step.colour->cb, 2) << "Cb at " << x << "," << y;
      EXPECT_NEAR(got[2], step.colour->cr, 2) << "Cr at " << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace tavrel

#include "tools/tavrel-client/frame_decoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/manual_scheduler.h"
#include "tools/tavrel-client/viewer_test_support.h"

namespace tavrel {
namespace {

using testing::colourNear;
using testing::ColourPatch;

constexpr Rgb kRed{230, 30, 40};
constexpr Rgb kBlue{20, 40, 220};
constexpr Rgb kGreen{40, 200, 60};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

TEST(FrameDecoderTest, ReadsTheCaptureColoursBackFromAPicture) {
  for (const PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, 16, 8);
    testing::paint(*picture, {{0, 0, 8, 8, kRed}, {8, 0, 8, 8, kBlue}});
    if (format == PixelFormat::i420) {
      // The same picture with its chroma in two planes.
      auto planar = PixelBuffer::make(PixelFormat::i420, 16, 8);
      for (int y = 0; y < 8; ++y)
        std::copy_n(picture->plane(0) + y * picture->stride(0), 16, planar->plane(0) + y * planar->stride(0));
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
          planar->plane(1)[y * planar->stride(1) + x] = picture->plane(1)[y * picture->stride(1) + 2 * x];
          planar->plane(2)[y * planar->stride(2) + x] = picture->plane(1)[y * picture->stride(1) + 2 * x + 1];
        }
      }
      picture = planar;
    }
    SCOPED_TRACE(format == PixelFormat::nv12 ? "nv12" : "i420");
    EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture, 0, 0), kRed));
    EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture, 7, 7), kRed));
    EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture, 8, 0), kBlue));
    EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture, 15, 7), kBlue));
    EXPECT_FALSE(FrameDecoder::colourAt(*picture, 16, 0));
    EXPECT_FALSE(FrameDecoder::colourAt(*picture, 0, 8));
    EXPECT_FALSE(FrameDecoder::colourAt(*picture, -1, 0));
  }
  auto extremes = PixelBuffer::make(PixelFormat::nv12, 4, 2);
  testing::paint(*extremes, {{0, 0, 2, 2, kWhite}, {2, 0, 2, 2, kBlack}});
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*extremes, 0, 0), kWhite));
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*extremes, 3, 1), kBlack));
}

TEST(FrameDecoderTest, DecodedFramesShowTheColoursWhereTheyWereDrawn) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 192;
  const std::vector<ColourPatch> first{{0, 0, 160, 192, kRed}, {160, 0, 160, 192, kBlue}};
  const std::vector<ColourPatch> changed{{0, 0, 160, 192, kRed}, {160, 0, 160, 192, kGreen}};
  auto frames = testing::encodePictures(kWidth, kHeight, {first, first, first, changed, changed});
  ASSERT_EQ(frames.size(), 5u);
  // Capture times fall between the decoder's ticks: each picture still finds when its frame came.
  for (auto& frame : frames) frame.presentationTime += 0.0004;

  ManualScheduler scheduler;
  auto owned = std::make_unique<FrameDecoder>(scheduler, scheduler);
  FrameDecoder& decoder = *owned;
  std::vector<double> reported;
  decoder.setCallbacks({.onPicture = [&](const FrameDecoder::Picture& p) { reported.push_back(p.presentationTime); }});
  auto settled = [&](std::int64_t count) {
    for (int round = 0; round < 4000 && decoder.pictureCount() < count; ++round) {
      scheduler.runUntilIdle();
      decoder.waitForPictures(count, std::chrono::milliseconds(5));
    }
    return decoder.pictureCount() >= count;
  };

  for (int i = 0; i < 3; ++i) decoder.decode(frames[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(settled(3));
  auto picture = decoder.latest();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->number, 3);
  EXPECT_EQ(picture->pixels->width(), kWidth);
  EXPECT_EQ(picture->pixels->height(), kHeight);
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture->pixels, 40, 96), kRed));
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture->pixels, 280, 96), kBlue));

  decoder.decode(frames[3]);
  decoder.decode(frames[4]);
  ASSERT_TRUE(settled(5));
  picture = decoder.latest();
  EXPECT_NEAR(picture->presentationTime, 4 / 60.0, 0.001);
  EXPECT_GT(picture->receivedAt, 0) << "its frame's receipt was matched";
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture->pixels, 40, 96), kRed));
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*picture->pixels, 280, 96), kGreen));
  EXPECT_EQ(reported.size(), 5u);

  // The decoder's queue steps hold it until they have run.
  for (int round = 0; round < 4000 && decoder.framesPending() > 0; ++round) {
    scheduler.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  scheduler.runUntilIdle();
  owned.reset();
  scheduler.runUntilIdle();
}

TEST(FrameDecoderTest, CountsPicturesWithoutAnyCallbacksSet) {
  const auto frames = testing::encodePictures(64, 32, {{{0, 0, 64, 32, kBlue}}});
  ASSERT_EQ(frames.size(), 1u);
  ThreadPool pool(2);
  FrameDecoder decoder(pool, Clock::system());
  decoder.decode(frames[0]);
  ASSERT_TRUE(decoder.waitForPictures(1, std::chrono::seconds(20)));
  EXPECT_TRUE(colourNear(FrameDecoder::colourAt(*decoder.latest()->pixels, 10, 10), kBlue));
}

}  // namespace
}  // namespace tavrel

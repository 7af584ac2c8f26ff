#include "platform/camera/virtual_camera_pictures.h"

#include <gtest/gtest.h>

#include "platform/camera/camera_picture_fit.h"

namespace tavrel {
namespace {

using Kind = VirtualCameraPictures::Kind;

std::shared_ptr<const PixelBuffer> cameraPictureOf(int width, int height, std::uint8_t luma) {
  auto picture = PixelBuffer::make(PixelFormat::i420, width, height);
  picture->fill(luma, 128, 128);
  return picture;
}

// Luma in the middle of the picture's row `fromTop`.
int cameraLumaAt(const PixelBuffer& picture, int x, int fromTop) { return picture.plane(0)[fromTop * picture.stride(0) + x]; }

TEST(VirtualCameraPictures, WhatAReaderSeesFollowsTheAgeOfTheLastRealFrame) {
  struct Case {
    const char* what;
    double age;  // seconds since the last real frame; negative: none since the readers began
    std::pair<int, int> size;
    Kind expected;
  };
  const Case cases[] = {
      {"no frame yet", -1, {1280, 720}, Kind::statusPlaceholder},
      {"a fresh frame", 0.1, {1280, 720}, Kind::real},
      {"just under 2.5 s", 2.49, {1280, 720}, Kind::real},
      {"held from 2.5 s", 2.5, {1280, 720}, Kind::held},
      {"still held at 59 s", 59.0, {1280, 720}, Kind::held},
      {"crossed out from 60 s", 60.0, {1280, 720}, Kind::crossedOut},
      // The readers changed the size under frames still coming: the frame, fitted to it, not
      // the crossed-out camera (frames flow; only their size lags a moment behind).
      {"a fresh frame of the size the readers left", 1.0, {1920, 1080}, Kind::real},
      {"a held frame of another size is never scaled", 3.0, {1920, 1080}, Kind::crossedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualCameraPictures pictures("Tavrel Camera", "Open Tavrel on your computer");
    const auto frame = cameraPictureOf(1280, 720, 200);
    if (c.age >= 0) pictures.present(frame, 100.0);
    const auto seen = pictures.pictureAt(100.0 + std::max(c.age, 0.0), c.size.first, c.size.second);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->kind, c.expected);
    EXPECT_EQ(seen->image->width(), c.size.first);
    EXPECT_EQ(seen->discontinuity(), c.expected == Kind::statusPlaceholder || c.expected == Kind::crossedOut);
    if ((c.expected == Kind::real || c.expected == Kind::held) && c.size == std::pair{1280, 720}) {
      EXPECT_EQ(seen->image, frame);
    }
  }
}

// A reader that starts at another size than the frames under way sees those frames fitted (the
// same picture, kept in shape) and never a placeholder in between.
TEST(VirtualCameraPictures, FramesUnderWayAtTheOldSizeAreFittedToTheNew) {
  VirtualCameraPictures pictures("Tavrel Camera", "Waiting for Test Phone");
  pictures.setStreamingClients(1);
  pictures.present(cameraPictureOf(1280, 720, 200), 10.0);
  const auto first = pictures.pictureAt(10.1, 640, 480);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, Kind::real);
  EXPECT_EQ(first->image->width(), 640);
  EXPECT_EQ(cameraLumaAt(*first->image, 320, 240), 200) << "the frame itself, in the middle";
  EXPECT_EQ(cameraLumaAt(*first->image, 320, 10), 16) << "16:9 in 4:3: black bands above and below";
  EXPECT_EQ(pictures.pictureAt(10.2, 640, 480)->image, first->image) << "fitted once per frame";
  pictures.present(cameraPictureOf(640, 480, 90), 10.3);
  EXPECT_EQ(cameraLumaAt(*pictures.pictureAt(10.35, 640, 480)->image, 320, 10), 90);
}

TEST(VirtualCameraPictures, WhenTheLastReaderLeavesTheNextStartsWithTheStatusMessage) {
  VirtualCameraPictures pictures("Tavrel Camera", "Open Tavrel on your computer");
  pictures.present(cameraPictureOf(1280, 720, 200), 10.0);
  pictures.setStreamingClients(1);
  EXPECT_EQ(pictures.pictureAt(10.5, 1280, 720)->kind, Kind::real);
  pictures.setStreamingClients(0);
  EXPECT_EQ(pictures.pictureAt(10.6, 1280, 720)->kind, Kind::statusPlaceholder);
}

TEST(VirtualCameraPictures, PlaceholdersAreDrawnOncePerSizeAndText) {
  VirtualCameraPictures pictures("Tavrel Camera", "Open Tavrel on your computer");
  const auto first = pictures.pictureAt(1, 1280, 720)->image;
  EXPECT_EQ(pictures.pictureAt(2, 1280, 720)->image, first);
  pictures.setStatusMessage("Waiting for Test Phone");
  const auto second = pictures.pictureAt(3, 1280, 720)->image;
  EXPECT_NE(second, first);
  pictures.setStatusMessage("Open Tavrel on your computer");
  EXPECT_NE(pictures.pictureAt(4, 1280, 720)->image, second);
  EXPECT_NE(CameraPlaceholderRenderer::key(1280, 720, "\0silent"), CameraPlaceholderRenderer::key(1280, 720, std::nullopt));
  EXPECT_NE(CameraPlaceholderRenderer::key(1280, 720, std::string("silent")),
            CameraPlaceholderRenderer::key(1280, 720, std::nullopt));
}

TEST(CameraPlaceholderRenderer, DrawsTheTitleAboveTheMessageOrTheCrossedOutCamera) {
  CameraPlaceholderRenderer renderer("Tavrel Camera");
  const auto withText = renderer.image(1280, 720, "Open Tavrel on your computer");
  ASSERT_NE(withText, nullptr);
  // The corners are background; the title's band (its baseline at 54 % from the bottom) has
  // bright pixels, the message's band grey ones, and nothing is brighter than the title.
  EXPECT_EQ(cameraLumaAt(*withText, 2, 2), CameraPlaceholderRenderer::backgroundLuma);
  int brightest = 0, titleBand = 0, messageBand = 0;
  for (int row = 0; row < 720; ++row) {
    for (int x = 0; x < 1280; ++x) {
      const int luma = cameraLumaAt(*withText, x, row);
      brightest = std::max(brightest, luma);
      if (row > 720 - 0.54 * 720 - 40 && row <= 720 - 0.54 * 720 + 2) titleBand = std::max(titleBand, luma);
      if (row > 720 - 0.44 * 720 - 25 && row <= 720 - 0.44 * 720 + 5) messageBand = std::max(messageBand, luma);
    }
  }
  EXPECT_GT(titleBand, 180);
  EXPECT_GT(messageBand, 90);
  EXPECT_LE(messageBand, CameraPlaceholderRenderer::messageLuma);
  EXPECT_LE(brightest, CameraPlaceholderRenderer::titleLuma);

  // The crossed-out camera at 1920 × 1080: the body's left edge at x = 960 - 115.2, the gap
  // cut around the slash through the middle.
  const auto crossed = renderer.image(1920, 1080, std::nullopt);
  ASSERT_NE(crossed, nullptr);
  EXPECT_EQ(cameraLumaAt(*crossed, 845, 540), CameraPlaceholderRenderer::strokeLuma);
  EXPECT_EQ(cameraLumaAt(*crossed, 960, 540), CameraPlaceholderRenderer::strokeLuma);  // the slash itself
  EXPECT_EQ(cameraLumaAt(*crossed, 100, 100), CameraPlaceholderRenderer::backgroundLuma);
  // A peer's text with broken UTF-8 or control bytes still draws.
  EXPECT_NE(renderer.image(640, 360, std::string("Waiting for \xff\xfe\x01 phone")), nullptr);
  EXPECT_EQ(renderer.image(0, 720, std::nullopt), nullptr);
}

TEST(CameraPictureFit, PicturesBecomeI420OfTheCameraSizeKeepingTheirShape) {
  PictureScaler scaler;
  // The camera's own layout passes as it is.
  const auto same = cameraPictureOf(1280, 720, 90);
  EXPECT_EQ(fitCameraPicture(same, 1280, 720, scaler), same);

  // A decoder's NV12 picture of the same size: the chroma pairs split into their planes.
  auto nv12 = PixelBuffer::make(PixelFormat::nv12, 1280, 720);
  nv12->fill(81, 90, 240);
  const auto split = fitCameraPicture(nv12, 1280, 720, scaler);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->format(), PixelFormat::i420);
  EXPECT_EQ(split->plane(0)[360 * split->stride(0) + 640], 81);
  EXPECT_EQ(split->plane(1)[180 * split->stride(1) + 320], 90);
  EXPECT_EQ(split->plane(2)[180 * split->stride(2) + 320], 240);

  // A square picture in 16:9: centred, black bars beside it.
  const auto square = fitCameraPicture(cameraPictureOf(300, 300, 200), 1280, 720, scaler);
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(cameraLumaAt(*square, 640, 360), 200);
  EXPECT_EQ(cameraLumaAt(*square, 100, 360), 16);
  EXPECT_EQ(cameraLumaAt(*square, 1180, 360), 16);
  EXPECT_EQ(fitCameraPicture(nullptr, 1280, 720, scaler), nullptr);
}

}  // namespace
}  // namespace tavrel

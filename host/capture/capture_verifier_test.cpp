#include "host/capture/capture_verifier.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/capture/capture_test_fixture.h"

namespace tavrel {
namespace {

using Verifier = HostCaptureVerifier;

std::shared_ptr<PixelBuffer> nv12(int width, int height, std::uint8_t y, std::uint8_t cb = 128, std::uint8_t cr = 128,
                                  PixelFormat format = PixelFormat::nv12) {
  auto buffer = PixelBuffer::make(format, width, height);
  buffer->fill(y, cb, cr);
  return buffer;
}

TEST(HostCaptureVerifierGridTest, SamplesEveryEighthPixelOfEachCell) {
  // 1920 x 1080: cells of 120 x 120 pixels. Only the pixels the sampler should read are
  // white; any other read would pull a cell below white.
  auto frame = nv12(1920, 1080, 16);
  for (int y = 0; y < 1080; y += 8) {
    for (int x = 0; x < 1920; x += 8) frame->plane(0)[y * frame->stride(0) + x] = 235;
  }
  const auto grid = Verifier::gridOfFrame(*frame);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->size(), 144u);
  for (const auto& cell : *grid) EXPECT_DOUBLE_EQ(cell.y, 255);

  // 32 x 18: cells of 2 x 2 pixels, one sample each at the cell's first pixel.
  auto small = nv12(32, 18, 16);
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 16; ++c) small->plane(0)[(2 * r) * small->stride(0) + 2 * c] = static_cast<std::uint8_t>(16 + r * 16 + c);
  }
  const auto cells = Verifier::gridOfFrame(*small);
  ASSERT_TRUE(cells);
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 16; ++c) {
      EXPECT_NEAR((*cells)[r * 16 + c].y, (r * 16 + c) * 255.0 / 219.0, 1e-9) << r << "," << c;
    }
  }
}

// Streams come in either layout: the same picture reads the same in both.
TEST(HostCaptureVerifierGridTest, VideoRangeLevelsInEitherLayoutAndRefusedBuffers) {
  struct Case {
    std::uint8_t y, cb, cr;
    Verifier::Cell expected;
  };
  for (const PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
    for (const Case& c :
         {Case{16, 128, 128, {0, 0, 0}}, Case{235, 128, 128, {255, 0, 0}}, Case{8, 16, 240, {0, -127.5, 127.5}}}) {
      const auto grid = Verifier::gridOfFrame(*nv12(64, 36, c.y, c.cb, c.cr, format));
      ASSERT_TRUE(grid);
      EXPECT_EQ(grid->front(), c.expected) << int(c.y) << " layout " << static_cast<int>(format);
      EXPECT_EQ(grid->back(), c.expected) << int(c.y) << " layout " << static_cast<int>(format);
    }
  }
  EXPECT_FALSE(Verifier::gridOfFrame(*nv12(31, 36, 100))) << "narrower than 32";
  EXPECT_FALSE(Verifier::gridOfFrame(*nv12(64, 16, 100))) << "lower than 18";
}

TEST(HostCaptureVerifierGridTest, ScreenshotSizeKeepsTheDisplaysShape) {
  struct Case {
    double width, height;
    std::pair<int, int> expected;
  };
  for (const Case& c : {Case{1512, 982, {320, 207}}, Case{1920, 1080, {320, 180}}, Case{1920, 10, {320, 2}},
                        Case{1, 3, {320, 960}}, Case{0, 2, {320, 640}}}) {
    EXPECT_EQ(Verifier::screenshotSize(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

TEST(HostCaptureVerifierGridTest, AnImageGridUsesBT709) {
  Verifier::RgbImage image{320, 180, {}};
  for (int i = 0; i < 320 * 180; ++i) image.rgb.insert(image.rgb.end(), {255, 0, 0});
  const auto grid = Verifier::gridOfImage(image);
  ASSERT_TRUE(grid);
  const double y = 0.2126 * 255;
  EXPECT_NEAR(grid->at(77).y, y, 1e-9);
  EXPECT_NEAR(grid->at(77).cb, -y / 1.8556, 1e-9);
  EXPECT_NEAR(grid->at(77).cr, (255 - y) / 1.5748, 1e-9);
  EXPECT_FALSE(Verifier::gridOfImage(Verifier::RgbImage{16, 9, std::vector<std::uint8_t>(10)}));
}

TEST(HostCaptureVerifierGridTest, TheVerdictsThresholds) {
  auto grid = [](double y, double cb = 0, double cr = 0) { return Verifier::Grid(144, Verifier::Cell{y, cb, cr}); };
  struct Case {
    const char* name;
    Verifier::Grid stream, screenshot;
    bool right;
  };
  const Case cases[] = {
      {"alike", grid(100, 10, -10), grid(104, 12, -8), true},
      {"black stream of a lit display", grid(5), grid(40), false},
      {"black stream of a dim display", grid(5), grid(20), true},
      {"black stream just under the lit limit", grid(9.9), grid(28), true},
      {"luma apart by 55.9", grid(100), grid(155.9), true},
      {"luma apart by 56", grid(100), grid(156), false},
      {"chroma apart by 23.9", grid(100, 0, 0), grid(100, 23.9, 23.9), true},
      {"chroma apart by 24", grid(100, 0, 0), grid(100, 24, -24), false},
  };
  for (const Case& c : cases) {
    const auto verdict = Verifier::compareGrids(c.stream, c.screenshot);
    EXPECT_EQ(verdict.looksRight, c.right) << c.name;
    EXPECT_NEAR(verdict.streamMeanLuma, c.stream[0].y, 1e-9) << c.name;
    EXPECT_NEAR(verdict.screenshotMeanLuma, c.screenshot[0].y, 1e-9) << c.name;
  }
  const auto measured = Verifier::compareGrids(grid(100, 2, 4), grid(90, -2, 0));
  EXPECT_NEAR(measured.lumaDifference, 10, 1e-9);
  EXPECT_NEAR(measured.chromaDifference, 4, 1e-9);
}

class HostCaptureVerifierTest : public testing::CaptureFixture {
 protected:
  std::optional<Verifier::Comparison> compare(std::shared_ptr<const PixelBuffer> frame, DisplayID display) {
    auto outcome = testing::launch(main_, Verifier::compare(capture_, std::move(frame), display));
    main_.runUntilIdle();
    EXPECT_TRUE(outcome.done());
    return outcome.done() ? outcome.get() : std::nullopt;
  }
};

TEST_F(HostCaptureVerifierTest, AFrameOfTheDisplayLooksRightAndAnotherDisplaysDoesNot) {
  capture_.setPicture(kMain, {60, 110, 160});
  capture_.setPicture(kSide, {180, 150, 90});
  const auto own = compare(nv12(1440, 900, 60, 110, 160), kMain);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->looksRight);
  EXPECT_LT(own->lumaDifference, 1);
  EXPECT_LT(own->chromaDifference, 1);

  const auto other = compare(nv12(1440, 900, 180, 150, 90), kMain);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->looksRight);

  const auto black = compare(nv12(1440, 900, 16), kSide);
  ASSERT_TRUE(black);
  EXPECT_FALSE(black->looksRight) << "a black stream of a lit display";
}

TEST_F(HostCaptureVerifierTest, NoVerdictWithoutBothGrids) {
  EXPECT_FALSE(compare(nv12(31, 900, 60), kMain)) << "a frame too narrow";
  EXPECT_EQ(capture_.calls(SimScreenCapture::Call::fullContent), 0) << "no screenshot without the frame's grid";
  EXPECT_FALSE(compare(nv12(1440, 900, 60), 77)) << "an unknown display";
  EXPECT_FALSE(log_.contains("vpool screenshot")) << "an unknown display is not logged";

  capture_.setAnswer(SimScreenCapture::Call::screenshot,
                     {0, false, captureStreamError(kCaptureNoDisplay, "The display went away.")});
  EXPECT_FALSE(compare(nv12(1440, 900, 60), kMain));
  EXPECT_EQ(log_.count("TavrelMac:vpool screenshot of display 1 failed — The display went away."), 1u);
}

}  // namespace
}  // namespace tavrel

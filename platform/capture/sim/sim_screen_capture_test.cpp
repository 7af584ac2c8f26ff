#include "platform/capture/sim/sim_screen_capture.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/display/sim/sim_display_registry.h"

namespace tavrel {
namespace {

using Call = SimScreenCapture::Call;

class SimScreenCaptureTest : public ::testing::Test {
 protected:
  SimScreenCaptureTest()
      : displays_({SimDisplayRegistry::makeRecord(1, "A", {0, 0, 800, 600}),
                   SimDisplayRegistry::makeRecord(2, "B", {800, 0, 640, 480}, 2)}),
        capture_(displays_, main_) {}

  std::shared_ptr<SimCaptureStream> running(DisplayID id, std::vector<CaptureSample>& into,
                                            PixelFormat format = PixelFormat::nv12) {
    ShareableContent content;
    capture_.fullContent([&](auto answer) { content = std::move(answer).value(); });
    main_.runUntilIdle();
    StreamConfiguration configuration;
    configuration.width = 64;
    configuration.height = 48;
    configuration.pixelFormat = format;
    auto stream = std::static_pointer_cast<SimCaptureStream>(
        capture_.makeStream(content.displays.at(id - 1), configuration, [](CaptureError) {}));
    EXPECT_TRUE(stream->addOutput([&into](CaptureSample s) { into.push_back(std::move(s)); }, main_));
    stream->start([](std::optional<CaptureError>) {});
    main_.runUntilIdle();
    return stream;
  }

  ManualScheduler main_;
  SimDisplayRegistry displays_;
  SimScreenCapture capture_;
};

TEST_F(SimScreenCaptureTest, ContentFollowsTheRegistryAndAnswersOnVirtualTime) {
  std::optional<std::expected<ShareableContent, CaptureError>> answer;
  capture_.setAnswer(Call::fullContent, {.delay = 0.5});
  capture_.fullContent([&](auto a) { answer = std::move(a); });
  main_.advance(0.4);
  EXPECT_FALSE(answer);
  main_.advance(0.2);
  ASSERT_TRUE(answer && answer->has_value());
  ASSERT_EQ((*answer)->displays.size(), 2u);
  EXPECT_EQ((*answer)->displays[1], (CaptureDisplay{2, {800, 0, 640, 480}, 1280, 960, 2}));

  capture_.setAnswer(Call::fullContent, {.error = captureStreamError(kCaptureUserDeclined, "declined")});
  capture_.fullContent([&](auto a) { answer = std::move(a); });
  main_.runUntilIdle();
  EXPECT_EQ((*answer).error().code, kCaptureUserDeclined);

  capture_.setAnswer(Call::fullContent, {.never = true});
  answer.reset();
  capture_.fullContent([&](auto a) { answer = std::move(a); });
  main_.advance(3600);
  EXPECT_FALSE(answer);
}

TEST_F(SimScreenCaptureTest, FramesCarryTheDisplaysPictureOrTheWrongOnesWhenSwitched) {
  std::vector<CaptureSample> a;
  std::vector<CaptureSample> b;
  auto streamA = running(1, a);
  auto streamB = running(2, b, PixelFormat::i420);
  capture_.setPicture(1, {81, 90, 240});
  capture_.setPicture(2, {145, 54, 34});
  EXPECT_EQ(capture_.produceFrame(1, std::vector<DisplayRect>{{1, 2, 3, 4}}), 1);
  capture_.setWrongPicture(2);
  EXPECT_EQ(capture_.produceFrame(1, std::nullopt), 1);
  main_.runUntilIdle();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a[0].imageBuffer->width(), 64);
  EXPECT_EQ(a[0].imageBuffer->plane(0)[0], 81);
  EXPECT_EQ(a[1].imageBuffer->plane(0)[0], 145) << "display 1's stream shows display 2";
  EXPECT_EQ(a[0].attachments.at(0).size(), 2u);
  EXPECT_EQ(a[1].attachments.at(0).size(), 1u) << "no dirty-rectangle entry when none is given";
  EXPECT_EQ(a[0].imageBuffer->format(), PixelFormat::nv12);

  // Pictures come in the layout the stream was configured for.
  capture_.setWrongPicture(std::nullopt);
  EXPECT_EQ(capture_.produceFrame(2, std::nullopt), 1);
  main_.runUntilIdle();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(b[0].imageBuffer->sameLayout(PixelFormat::i420, 64, 48));
  EXPECT_EQ(b[0].imageBuffer->plane(1)[0], 54);
  EXPECT_EQ(b[0].imageBuffer->plane(2)[0], 34);

  streamA->stop([](std::optional<CaptureError>) {});
  EXPECT_EQ(capture_.produceFrame(1, std::nullopt), 0) << "a stopped stream delivers nothing";
}

}  // namespace
}  // namespace tavrel

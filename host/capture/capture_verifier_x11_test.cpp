// The verifier against a real X server: a frame of one monitor is told apart from another's.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/manual_scheduler.h"
#include "host/capture/capture_test_fixture.h"
#include "host/capture/capture_verifier.h"
#include "platform/capture/linux/x11_screen_capture.h"
#include "platform/display/linux/randr_display_registry.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::XvfbServer;

class HostCaptureVerifierX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start({.width = 1280, .height = 480, .extraArguments = {"-br"}});
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    // Two monitors side by side, set before the registry looks.
    for (const char* monitor : {"left 640/100x480/80+0+0", "right 640/100x480/80+640+0"}) {
      std::string spec(monitor);
      const auto space = spec.find(' ');
      const auto result = server_->run({"xrandr", "--setmonitor", spec.substr(0, space), spec.substr(space + 1), "none"});
      ASSERT_EQ(result.exitCode, 0) << result.summary();
    }
    registry_ = RandrDisplayRegistry::open(server_->displayName().c_str());
    ASSERT_TRUE(registry_);
    capture_ = X11ScreenCapture::open(*registry_, server_->displayName().c_str());
    ASSERT_TRUE(capture_);
    painter_ = testing::X11Painter::make(server_->displayName());
    ASSERT_TRUE(painter_);
    for (const auto& display : registry_->displays()) {
      if (display.name == "left") left_ = display.id;
      if (display.name == "right") right_ = display.id;
    }
    ASSERT_NE(left_, kNoDisplay);
    ASSERT_NE(right_, kNoDisplay);
  }

  std::shared_ptr<PixelBuffer> grab(DisplayID id) {
    ShareableContent content;
    capture_->fullContent([&](auto answer) { content = answer.value(); });
    const auto found = std::find_if(content.displays.begin(), content.displays.end(),
                                    [&](const CaptureDisplay& d) { return d.displayID == id; });
    EXPECT_NE(found, content.displays.end());
    if (found == content.displays.end()) return nullptr;
    std::shared_ptr<PixelBuffer> picture;
    capture_->screenshot(*found, [&](auto answer) {
      auto taken = answer.value();
      main_.post([&, taken] { picture = taken; });
    });
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return picture != nullptr; }));
    return picture;
  }

  std::optional<HostCaptureVerifier::Comparison> compare(std::shared_ptr<const PixelBuffer> frame, DisplayID id) {
    auto outcome = testing::launch(main_, HostCaptureVerifier::compare(*capture_, std::move(frame), id));
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return outcome.done(); }));
    return outcome.done() ? outcome.get() : std::nullopt;
  }

  ManualScheduler main_;
  std::optional<XvfbServer> server_;
  std::unique_ptr<RandrDisplayRegistry> registry_;
  std::unique_ptr<X11ScreenCapture> capture_;
  std::unique_ptr<testing::X11Painter> painter_;
  DisplayID left_ = kNoDisplay;
  DisplayID right_ = kNoDisplay;
};

TEST_F(HostCaptureVerifierX11Test, CatchesAFrameShowingAnotherDisplay) {
  // The left monitor shows a dark red window over grey, the right one a blue desk.
  painter_->fill(0, 0, 640, 480, 0x808080);
  painter_->fill(100, 80, 400, 300, 0x900000);
  painter_->fill(640, 0, 640, 480, 0x2040c0);
  const auto leftFrame = grab(left_);
  const auto rightFrame = grab(right_);
  ASSERT_TRUE(leftFrame && rightFrame);

  const auto own = compare(leftFrame, left_);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->looksRight) << "luma " << own->lumaDifference << " chroma " << own->chromaDifference;
  EXPECT_LT(own->lumaDifference, 5);

  const auto wrong = compare(rightFrame, left_);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->looksRight) << "luma " << wrong->lumaDifference << " chroma " << wrong->chromaDifference;

  const auto theirs = compare(rightFrame, right_);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->looksRight);
}

}  // namespace
}  // namespace tavrel

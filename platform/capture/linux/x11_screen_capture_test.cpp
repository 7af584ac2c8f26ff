#include "platform/capture/linux/x11_screen_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <mutex>

#include "base/clock.h"
#include "base/manual_scheduler.h"
#include "platform/capture/linux/x11_frame_grabber.h"
#include "platform/display/linux/randr_display_registry.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::XvfbServer;

struct Colour {
  std::uint32_t rgb;
  int y, cb, cr;  // BT.709, video range
};
constexpr Colour kRed{0xff0000, 63, 102, 240};
constexpr Colour kGreen{0x00ff00, 173, 42, 26};
constexpr Colour kBlue{0x0000ff, 32, 240, 118};

std::array<int, 3> sampleAt(const PixelBuffer& frame, int x, int y) {
  const int luma = frame.plane(0)[y * frame.stride(0) + x];
  if (frame.format() == PixelFormat::i420) {
    return {luma, frame.plane(1)[(y / 2) * frame.stride(1) + x / 2], frame.plane(2)[(y / 2) * frame.stride(2) + x / 2]};
  }
  const std::uint8_t* chroma = frame.plane(1) + (y / 2) * frame.stride(1) + (x / 2) * 2;
  return {luma, chroma[0], chroma[1]};
}

bool covers(const std::vector<DisplayRect>& rects, const DisplayRect& area) {
  // Every corner pixel of the area lies in some dirty rectangle.
  auto inside = [&](double x, double y) {
    for (const auto& r : rects) {
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
  };
  return inside(area.x, area.y) && inside(area.x + area.width - 1, area.y) &&
         inside(area.x, area.y + area.height - 1) && inside(area.x + area.width - 1, area.y + area.height - 1);
}

std::vector<DisplayRect> dirtyOf(const CaptureSample& sample) {
  std::vector<DisplayRect> out;
  for (const auto& [key, value] : sample.attachments.at(0)) {
    if (key != kFrameInfoDirtyRects) continue;
    for (const auto& element : std::get<AttachmentList>(value.value)) out.push_back(std::get<DisplayRect>(element.value));
  }
  return out;
}

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start({.width = 640, .height = 480, .extraArguments = {"-br"}});
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    registry_ = RandrDisplayRegistry::open(server_->displayName().c_str());
    ASSERT_TRUE(registry_);
    capture_ = X11ScreenCapture::open(*registry_, server_->displayName().c_str());
    ASSERT_TRUE(capture_);
    painter_ = testing::X11Painter::make(server_->displayName());
    ASSERT_TRUE(painter_);
  }

  void TearDown() override {
    if (stream_) {
      bool stopped = false;
      stream_->stop([&](std::optional<CaptureError>) { main_.post([&] { stopped = true; }); });
      EXPECT_TRUE(testing::pumpUntil(main_, [&] { return stopped; }));
    }
  }

  void startStream(bool showsCursor, PixelFormat format = PixelFormat::nv12, int width = 640, int height = 480) {
    ShareableContent content;
    capture_->fullContent([&](auto answer) { content = std::move(answer).value(); });
    ASSERT_EQ(content.displays.size(), 1u);
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.showsCursor = showsCursor;
    configuration.pixelFormat = format;
    stream_ = capture_->makeStream(content.displays[0], configuration, [](CaptureError) {});
    ASSERT_TRUE(stream_->addOutput(
        [this](CaptureSample sample) {
          std::lock_guard lock(mutex_);
          samples_.push_back(std::move(sample));
        },
        main_));
    bool started = false;
    stream_->start([&](std::optional<CaptureError> error) {
      EXPECT_FALSE(error);
      main_.post([&] { started = true; });
    });
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return started; }));
  }

  std::size_t sampleCount() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

  CaptureSample sample(std::size_t i) {
    std::lock_guard lock(mutex_);
    return samples_.at(i);
  }

  ManualScheduler main_;
  std::optional<XvfbServer> server_;
  std::unique_ptr<RandrDisplayRegistry> registry_;
  std::unique_ptr<X11ScreenCapture> capture_;
  std::unique_ptr<testing::X11Painter> painter_;
  std::shared_ptr<CaptureStream> stream_;
  std::mutex mutex_;
  std::vector<CaptureSample> samples_;
};

TEST_F(X11ScreenCaptureTest, DrawnRectanglesArriveInTheirColoursWhereTheyWereDrawn) {
  startStream(false);
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 1; }));
  const auto first = sample(0);
  ASSERT_TRUE(first.imageBuffer);
  EXPECT_EQ(first.imageBuffer->width(), 640);
  EXPECT_TRUE(covers(dirtyOf(first), {0, 0, 640, 480})) << "the first frame is wholly new";
  EXPECT_EQ(sampleAt(*first.imageBuffer, 320, 240), (std::array<int, 3>{16, 128, 128}));

  const struct {
    Colour colour;
    DisplayRect area;
  } drawn[] = {{kRed, {100, 50, 120, 80}}, {kGreen, {400, 300, 60, 40}}, {kBlue, {0, 440, 640, 40}}};
  for (const auto& d : drawn) {
    painter_->fill(static_cast<int>(d.area.x), static_cast<int>(d.area.y), static_cast<int>(d.area.width),
                   static_cast<int>(d.area.height), d.colour.rgb);
  }
  // The changes may come in one frame or several; the newest frame shows all of them once the
  // frames after the first cover every drawn area.
  auto coveredSoFar = [&] {
    std::vector<DisplayRect> all;
    for (std::size_t i = 1; i < sampleCount(); ++i) {
      for (const auto& r : dirtyOf(sample(i))) all.push_back(r);
    }
    for (const auto& d : drawn) {
      if (!covers(all, d.area)) return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::pumpUntil(main_, coveredSoFar));
  const auto last = sample(sampleCount() - 1);
  for (const auto& d : drawn) {
    const auto got = sampleAt(*last.imageBuffer, static_cast<int>(d.area.x + d.area.width / 2),
                              static_cast<int>(d.area.y + d.area.height / 2));
    EXPECT_NEAR(got[0], d.colour.y, 3);
    EXPECT_NEAR(got[1], d.colour.cb, 3);
    EXPECT_NEAR(got[2], d.colour.cr, 3);
  }
  EXPECT_EQ(sampleAt(*last.imageBuffer, 320, 20), (std::array<int, 3>{16, 128, 128})) << "undrawn stays black";
}

TEST_F(X11ScreenCaptureTest, AnUnchangedScreenProducesNoFrameBetweenChanges) {
  startStream(false);
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 1; }));
  painter_->fill(10, 10, 20, 20, kRed.rgb);
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 2; }));
  // The frame after the first is the one carrying the drawn square, and only that area.
  const auto dirty = dirtyOf(sample(1));
  ASSERT_FALSE(dirty.empty());
  EXPECT_TRUE(covers(dirty, {10, 10, 20, 20}));
  for (const auto& r : dirty) {
    EXPECT_GE(r.x, 10);
    EXPECT_LE(r.x + r.width, 30);
  }
  painter_->fill(600, 400, 10, 10, kGreen.rgb);
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 3; }));
  EXPECT_TRUE(covers(dirtyOf(sample(2)), {600, 400, 10, 10}));
  EXPECT_EQ(sampleCount(), 3u);
}

// The brightest luma in a box around (x, y).
int brightestAround(const PixelBuffer& frame, int x, int y) {
  int best = 0;
  for (int dy = -12; dy <= 12; ++dy) {
    for (int dx = -12; dx <= 12; ++dx) best = std::max(best, sampleAt(frame, x + dx, y + dy)[0]);
  }
  return best;
}

TEST_F(X11ScreenCaptureTest, ThePointerIsDrawnInWhenTheConfigurationShowsIt) {
  for (const bool shows : {true, false}) {
    SCOPED_TRACE(shows ? "cursor shown" : "cursor left out");
    startStream(shows);
    // The first frame is wholly new (it would cover the square below): let it come first.
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 1; }));
    const std::size_t before = sampleCount();
    painter_->movePointer(200, 150);
    painter_->fill(500, 400, 4, 4, kRed.rgb);  // a change that every stream reports
    // Any frame from the one carrying the square on was grabbed after the pointer moved.
    ASSERT_TRUE(testing::pumpUntil(main_, [&] {
      for (std::size_t i = before; i < sampleCount(); ++i) {
        if (covers(dirtyOf(sample(i)), {500, 400, 4, 4})) return true;
      }
      return false;
    }));
    const auto last = sample(sampleCount() - 1);
    if (shows) {
      EXPECT_GT(brightestAround(*last.imageBuffer, 200, 150), 100) << "the cursor's light pixels";
    } else {
      EXPECT_EQ(brightestAround(*last.imageBuffer, 200, 150), 16);
    }
    TearDown();
    stream_.reset();
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
}

// Where two pictures of one layout and size first differ; none when they are the same.
std::optional<std::string> firstDifference(const PixelBuffer& a, const PixelBuffer& b) {
  for (int i = 0; i < a.planeCount(); ++i)
    for (int row = 0; row < a.planeHeight(i); ++row) {
      const std::uint8_t* pa = a.plane(i) + row * a.stride(i);
      const std::uint8_t* pb = b.plane(i) + row * b.stride(i);
      for (int x = 0; x < a.planeRowBytes(i); ++x) {
        if (pa[x] != pb[x]) return "plane " + std::to_string(i) + " row " + std::to_string(row) + " byte " + std::to_string(x);
      }
    }
  return std::nullopt;
}

// Told what changed since its last grab, the grabber reads and converts only that, into
// pictures it takes back once let go: each picture it hands out equals a whole grab of the
// screen as it is, whichever kept picture comes round (some stay out for a few grabs while
// the screen changes), in either layout, with the pointer drawn in or not. A change it is not
// told of is not read.
TEST_F(X11ScreenCaptureTest, AGrabToldWhatChangedEqualsAWholeGrabOfTheScreen) {
  const DisplayRect all{0, 0, 640, 480};
  painter_->movePointer(300, 200);
  for (const PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
    for (const bool cursor : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(format) << (cursor ? " with" : " without")
                                        << " the pointer");
      CaptureError error;
      auto grabber = X11FrameGrabber::open(server_->displayName(), &error);
      auto whole = X11FrameGrabber::open(server_->displayName(), &error);
      ASSERT_TRUE(grabber && whole);
      painter_->fill(0, 0, 640, 480, 0x204060);
      ASSERT_TRUE(grabber->grab(all, 640, 480, cursor, format));
      std::deque<std::shared_ptr<PixelBuffer>> held;
      for (int step = 0; step < 14; ++step) {
        // Odd places and sizes (areas grow to even edges), some under the pointer, which stays put
        // and so is not reported itself.
        const int x = 13 + step * 41, y = 7 + step * 31;
        painter_->fill(x, y, 51, 33, 0x0a1020u * static_cast<std::uint32_t>(step + 1));
        const std::vector<DisplayRect> changed{{static_cast<double>(x), static_cast<double>(y), 51, 33}};
        auto picture = grabber->grab(all, 640, 480, cursor, format, changed);
        const auto expected = whole->grab(all, 640, 480, cursor, format);
        ASSERT_TRUE(picture && expected);
        const auto difference = firstDifference(*picture, *expected);
        EXPECT_FALSE(difference) << "step " << step << ": " << *difference;
        held.push_back(std::move(picture));
        if (held.size() > static_cast<std::size_t>(step % 4)) held.pop_front();
      }
      held.clear();
      // The pointer moves and nothing is reported: each picture still shows it only where it is.
      for (const auto& [px, py] : {std::pair{120, 90}, std::pair{122, 91}, std::pair{400, 300}}) {
        painter_->movePointer(px, py);
        for (int round = 0; round < 3; ++round) {
          auto picture = grabber->grab(all, 640, 480, cursor, format, std::span<const DisplayRect>{});
          const auto expected = whole->grab(all, 640, 480, cursor, format);
          ASSERT_TRUE(picture && expected);
          const auto difference = firstDifference(*picture, *expected);
          EXPECT_FALSE(difference) << "pointer at " << px << "," << py << ": " << *difference;
        }
      }
      painter_->movePointer(300, 200);
      painter_->fill(600, 440, 20, 20, kRed.rgb);
      const auto untold = grabber->grab(all, 640, 480, cursor, format, std::span<const DisplayRect>{});
      ASSERT_TRUE(untold);
      EXPECT_NE(sampleAt(*untold, 610, 450)[0], kRed.y) << "a change it was not told of";
    }
  }
}

// Pictures made ahead between grabs hold nothing of the screen yet: the grab that first hands
// one out writes it whole, though told only of a small change. Only a few are made, and none
// before a grab gave the layout.
TEST_F(X11ScreenCaptureTest, PicturesMadeAheadAreWrittenWholeWhenFirstHandedOut) {
  const DisplayRect all{0, 0, 640, 480};
  CaptureError error;
  auto grabber = X11FrameGrabber::open(server_->displayName(), &error);
  auto whole = X11FrameGrabber::open(server_->displayName(), &error);
  ASSERT_TRUE(grabber && whole);
  EXPECT_FALSE(grabber->keepSpare()) << "no layout yet";
  painter_->fill(0, 0, 640, 480, 0x204060);
  std::deque<std::shared_ptr<PixelBuffer>> held{grabber->grab(all, 640, 480, false)};
  ASSERT_TRUE(held.back());
  int made = 0;
  while (grabber->keepSpare()) ASSERT_LT(++made, 8) << "bounded";
  EXPECT_GE(made, 1);
  // Every picture stays out, so each grab hands out another of those made ahead.
  for (int step = 0; step < made; ++step) {
    const int x = 40 + step * 90;
    painter_->fill(x, 100, 30, 30, kRed.rgb);
    const std::vector<DisplayRect> changed{{static_cast<double>(x), 100, 30, 30}};
    held.push_back(grabber->grab(all, 640, 480, false, PixelFormat::nv12, changed));
    const auto expected = whole->grab(all, 640, 480, false);
    ASSERT_TRUE(held.back() && expected);
    const auto difference = firstDifference(*held.back(), *expected);
    EXPECT_FALSE(difference) << "step " << step << ": " << *difference;
  }
}

// The encoder's layout straight from the grab at full size, and through the scaler when the
// stream is smaller than the display.
TEST_F(X11ScreenCaptureTest, StreamsDeliverTheLayoutTheirConfigurationAsksFor) {
  painter_->fill(0, 0, 320, 480, kGreen.rgb);
  const struct {
    PixelFormat format;
    int width, height;
  } cases[] = {{PixelFormat::i420, 640, 480}, {PixelFormat::i420, 320, 240}, {PixelFormat::nv12, 320, 240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(c.format) << " at " << c.width);
    startStream(false, c.format, c.width, c.height);
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 1; }));
    const auto first = sample(0);
    ASSERT_TRUE(first.imageBuffer);
    EXPECT_TRUE(first.imageBuffer->sameLayout(c.format, c.width, c.height));
    const auto green = sampleAt(*first.imageBuffer, c.width / 4, c.height / 2);
    EXPECT_NEAR(green[0], kGreen.y, 3);
    EXPECT_NEAR(green[1], kGreen.cb, 3);
    EXPECT_NEAR(green[2], kGreen.cr, 3);
    EXPECT_EQ(sampleAt(*first.imageBuffer, c.width * 3 / 4, c.height / 2), (std::array<int, 3>{16, 128, 128}));
    TearDown();
    stream_.reset();
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
}

TEST_F(X11ScreenCaptureTest, AScreenshotShowsTheDisplay) {
  painter_->fill(0, 0, 640, 480, kBlue.rgb);
  ShareableContent content;
  capture_->fullContent([&](auto answer) { content = std::move(answer).value(); });
  std::shared_ptr<PixelBuffer> shot;
  capture_->screenshot(content.displays.at(0), [&](auto answer) {
    auto picture = answer.value();
    main_.post([&, picture] { shot = picture; });
  });
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return shot != nullptr; }));
  const auto got = sampleAt(*shot, 5, 5);
  EXPECT_NEAR(got[0], kBlue.y, 3);
  EXPECT_NEAR(got[2], kBlue.cr, 3);
  EXPECT_TRUE(capture_->preflightAccess());
  EXPECT_TRUE(capture_->accessibilityTrusted()) << "Xvfb offers XTEST";
}

TEST_F(X11ScreenCaptureTest, PicturesKeepTheMonotonicTimeTheyWereTakenAtAcrossARestart) {
  const Clock& clock = Clock::system();
  constexpr double kRounding = 1e-6;  // the stamp is kept in whole nanoseconds
  // The time each stream's first picture was taken, with the monotonic times around it.
  auto firstPicture = [&]() -> std::array<double, 3> {
    const double before = clock.monotonicNow();
    startStream(false);
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return sampleCount() >= 1; }));
    const double after = clock.monotonicNow();
    return {before, sampleCount() ? sample(0).presentationTime.seconds() : -1.0, after};
  };
  const auto [before1, first, after1] = firstPicture();
  EXPECT_GE(first, before1 - kRounding);
  EXPECT_LE(first, after1 + kRounding);

  // A restart is a new stream.
  TearDown();
  stream_.reset();
  {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  const auto [before2, second, after2] = firstPicture();
  EXPECT_GE(second, before2 - kRounding);
  EXPECT_LE(second, after2 + kRounding);
  EXPECT_GT(second, first) << "the restarted stream's picture is the later one";
}

}  // namespace
}  // namespace tavrel

#include "platform/capture/linux/mutter_screen_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/manual_scheduler.h"
#include "platform/display/linux/mutter_display_registry.h"
#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/png_file.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"

namespace tavrel {
namespace {

using testing::PrivateMutter;
using testing::SuiteMutter;
using testing::WaylandPaintApp;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSideWidth = 320;
constexpr int kSideHeight = 240;
constexpr DisplayID kMonitorID = 7;

struct Colour {
  const char* rgb;
  int y, cb, cr;  // BT.709, video range
};
constexpr Colour kRed{"ff0000", 63, 102, 240};
constexpr Colour kGreen{"00ff00", 173, 42, 26};
constexpr Colour kBlue{"0000ff", 32, 240, 118};

std::array<int, 3> sampleAt(const PixelBuffer& frame, int x, int y) {
  const int luma = frame.plane(0)[y * frame.stride(0) + x];
  if (frame.format() == PixelFormat::i420) {
    return {luma, frame.plane(1)[(y / 2) * frame.stride(1) + x / 2], frame.plane(2)[(y / 2) * frame.stride(2) + x / 2]};
  }
  const std::uint8_t* chroma = frame.plane(1) + (y / 2) * frame.stride(1) + (x / 2) * 2;
  return {luma, chroma[0], chroma[1]};
}

bool shows(const PixelBuffer& frame, const Colour& colour, int x, int y) {
  const auto got = sampleAt(frame, x, y);
  return std::abs(got[0] - colour.y) <= 3 && std::abs(got[1] - colour.cb) <= 3 && std::abs(got[2] - colour.cr) <= 3;
}

// The colour at the centre and near each corner.
bool showsAll(const PixelBuffer& frame, const Colour& colour) {
  const int w = frame.width();
  const int h = frame.height();
  for (const auto& [x, y] :
       {std::pair{w / 2, h / 2}, std::pair{2, 2}, std::pair{w - 3, 2}, std::pair{2, h - 3}, std::pair{w - 3, h - 3}}) {
    if (!shows(frame, colour, x, y)) return false;
  }
  return true;
}

std::vector<DisplayRect> dirtyOf(const CaptureSample& sample) {
  std::vector<DisplayRect> out;
  for (const auto& [key, value] : sample.attachments.at(0)) {
    if (key != kFrameInfoDirtyRects) continue;
    for (const auto& element : std::get<AttachmentList>(value.value))
      out.push_back(std::get<DisplayRect>(element.value));
  }
  return out;
}

std::int64_t statusOf(const CaptureSample& sample) {
  for (const auto& [key, value] : sample.attachments.at(0)) {
    if (key == kFrameInfoStatus) return std::get<std::int64_t>(value.value);
  }
  return -1;
}

// The picture as 0xRRGGBB pixels (BT.709, video range), for a person to look at.
std::vector<std::uint32_t> rgbOf(const PixelBuffer& frame) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(frame.width()) * static_cast<std::size_t>(frame.height()));
  const auto clamp = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      const auto [luma, cbByte, crByte] = sampleAt(frame, x, y);
      const double l = 1.164 * (luma - 16);
      const double cb = cbByte - 128;
      const double cr = crByte - 128;
      out.push_back(clamp(l + 1.793 * cr) << 16 | clamp(l - 0.213 * cb - 0.533 * cr) << 8 | clamp(l + 2.112 * cb));
    }
  }
  return out;
}

// What one stream delivered and reported, safe from the threads it comes on.
struct Delivered {
  std::mutex mutex;
  std::vector<CaptureSample> samples;
  std::vector<double> arrivals;  // steady seconds at which each sample reached the output
  std::vector<CaptureError> failures;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::optional<CaptureSample> last() {
    std::lock_guard lock(mutex);
    if (samples.empty()) return std::nullopt;
    return samples.back();
  }
  std::vector<CaptureSample> all() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::vector<CaptureError> errors() {
    std::lock_guard lock(mutex);
    return failures;
  }
};

class MutterScreenCaptureTest : public ::testing::Test {
 protected:
  // A second, smaller monitor beside the first ("Meta-1"), for the connector's choice.
  static void SetUpTestSuite() { suite_.start({{kWidth, kHeight}, {kSideWidth, kSideHeight}}); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    const PrivateMutter& mutter = *suite_.mutter();
    registry_ = MutterDisplayRegistry::open(mutter.busAddress());
    ASSERT_TRUE(registry_) << "DisplayConfig does not answer";
    capture_ = MutterScreenCapture::open(*registry_, mutter.busAddress(), mutter.pipewireRemote());
    ASSERT_TRUE(capture_) << "the ScreenCast service does not answer";
    auto app = WaylandPaintApp::start(mutter, folder_.path(), {.colour = kRed.rgb});
    ASSERT_TRUE(app) << app.error() << "\n" << mutter.logTail();
    app_.emplace(std::move(*app));
  }

  void TearDown() override {
    for (auto& stream : streams_) stopStream(*stream);
  }

  Delivered& fresh() { return delivered_.emplace_back(); }

  // The display of the compositor's monitor on `connector`, as the capture offers it.
  CaptureDisplay monitor(const std::string& connector = "Meta-0") {
    ShareableContent content;
    capture_->fullContent([&](auto answer) { content = std::move(answer).value(); });
    EXPECT_EQ(content.displays.size(), 2u);
    for (const auto& record : registry_->displays()) {
      if (record.name != connector) continue;
      for (const auto& display : content.displays) {
        if (display.displayID == record.id) return display;
      }
    }
    ADD_FAILURE() << "no display of " << connector;
    return {};
  }

  static StreamConfiguration configurationOf(PixelFormat format, int width, int height,
                                             std::optional<DisplayRect> source = std::nullopt) {
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.pixelFormat = format;
    configuration.sourceRect = source;
    configuration.showsCursor = false;
    return configuration;
  }

  // A stream made, given an output and started; its start's answer.
  std::optional<CaptureError> startStream(const CaptureDisplay& display, const StreamConfiguration& configuration,
                                          Delivered& delivered) {
    auto stream = capture_->makeStream(display, configuration, [&delivered](CaptureError error) {
      std::lock_guard lock(delivered.mutex);
      delivered.failures.push_back(std::move(error));
    });
    EXPECT_TRUE(stream->addOutput(
        [&delivered](CaptureSample sample) {
          std::lock_guard lock(delivered.mutex);
          delivered.samples.push_back(std::move(sample));
          delivered.arrivals.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        },
        main_));
    std::optional<std::optional<CaptureError>> answer;
    stream->start([&](std::optional<CaptureError> error) { main_.post([&, error] { answer = error; }); });
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return answer.has_value(); })) << "the start did not answer";
    streams_.push_back(stream);
    return answer.value_or(captureStreamError(0, "no answer"));
  }

  void stopStream(CaptureStream& stream) {
    bool stopped = false;
    stream.stop([&](std::optional<CaptureError>) { main_.post([&] { stopped = true; }); });
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return stopped; }));
  }

  // Waits for a delivered picture wholly of `colour` (the window's first pictures may show
  // the compositor's animation of it); the first such.
  std::optional<CaptureSample> awaitColour(Delivered& delivered, const Colour& colour) {
    std::optional<CaptureSample> found;
    testing::pumpUntil(main_, [&] {
      const auto last = delivered.last();
      if (!last || !last->imageBuffer) return false;
      if (!showsAll(*last->imageBuffer, colour)) return false;
      found = last;
      return true;
    });
    return found;
  }

  static SuiteMutter suite_;
  testing::TempDir folder_;
  ManualScheduler main_;
  std::unique_ptr<MutterDisplayRegistry> registry_;
  std::unique_ptr<SimDisplayRegistry> strangers_;
  std::unique_ptr<MutterScreenCapture> capture_;
  std::optional<WaylandPaintApp> app_;
  // What each stream delivered: held by the fixture, since a stream's last pictures may still
  // reach it while TearDown stops the streams, after the test's own scope has ended.
  std::deque<Delivered> delivered_;
  std::vector<std::shared_ptr<CaptureStream>> streams_;
};

SuiteMutter MutterScreenCaptureTest::suite_;

// The painted window's colour arrives in the layout and size the configuration asks for, cut
// to its source rectangle, with complete status, times and dirty rectangles inside the
// picture; a repaint arrives as a later picture.
TEST_F(MutterScreenCaptureTest, PaintedColoursArriveInTheConfiguredLayout) {
  const CaptureDisplay display = monitor();
  EXPECT_EQ(display.width, kWidth);
  const struct {
    PixelFormat format;
    int width, height;
    std::optional<DisplayRect> source;
  } cases[] = {{PixelFormat::nv12, kWidth, kHeight, std::nullopt},
               {PixelFormat::i420, kWidth, kHeight, std::nullopt},
               {PixelFormat::nv12, 320, 240, std::nullopt},
               {PixelFormat::i420, 200, 100, DisplayRect{100, 100, 200, 100}},
               {PixelFormat::nv12, 100, 50, DisplayRect{400, 300, 200, 100}}};
  const Colour* colours[] = {&kGreen, &kBlue};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(c.format) << " at " << c.width << "x" << c.height
                                      << (c.source ? " cut" : ""));
    Delivered& delivered = fresh();
    ASSERT_EQ(startStream(display, configurationOf(c.format, c.width, c.height, c.source), delivered), std::nullopt);
    const Colour& before = round == 0 ? kRed : *colours[(round + 1) % 2];
    const Colour& after = *colours[round % 2];
    ++round;
    const auto first = awaitColour(delivered, before);
    ASSERT_TRUE(first) << "no picture of the painted colour";
    EXPECT_TRUE(first->imageBuffer->sameLayout(c.format, c.width, c.height));
    EXPECT_EQ(statusOf(*first), static_cast<std::int64_t>(FrameStatus::complete));
    EXPECT_TRUE(first->presentationTime.isValid());

    ASSERT_TRUE(app_->paint(after.rgb));
    const auto repainted = awaitColour(delivered, after);
    ASSERT_TRUE(repainted) << "no picture of the repaint";
    EXPECT_GT(repainted->presentationTime.seconds(), first->presentationTime.seconds());
    // Every picture's changes lie in the captured area (points of the source rectangle).
    const double areaWidth = c.source ? c.source->width : kWidth;
    const double areaHeight = c.source ? c.source->height : kHeight;
    bool anyDirty = false;
    for (const auto& sample : delivered.all()) {
      for (const auto& r : dirtyOf(sample)) {
        anyDirty = true;
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_GT(r.width, 0);
        EXPECT_GT(r.height, 0);
        EXPECT_LE(r.x + r.width, areaWidth + 1e-9);
        EXPECT_LE(r.y + r.height, areaHeight + 1e-9);
      }
    }
    EXPECT_TRUE(anyDirty) << "a repaint changes something";
    if (round == 1) {
      const auto picturePath = std::filesystem::current_path() / "capture_mutter_frame.png";
      ASSERT_TRUE(testing::writePng(picturePath, c.width, c.height, rgbOf(*repainted->imageBuffer)));
      std::printf("picture of a captured frame: %s\n", picturePath.c_str());
    }
    stopStream(*streams_.back());
    EXPECT_TRUE(delivered.errors().empty()) << delivered.errors().front().description;
  }
}

// After its stop has answered a stream delivers nothing more, while a stream started later
// sees the screen change.
TEST_F(MutterScreenCaptureTest, StopEndsDelivery) {
  const CaptureDisplay display = monitor();
  Delivered& first = fresh();
  ASSERT_EQ(startStream(display, configurationOf(PixelFormat::nv12, kWidth, kHeight), first), std::nullopt);
  ASSERT_TRUE(awaitColour(first, kRed));
  stopStream(*streams_.back());
  const std::size_t delivered = first.count();

  ASSERT_TRUE(app_->paint(kGreen.rgb));
  Delivered& second = fresh();
  ASSERT_EQ(startStream(display, configurationOf(PixelFormat::nv12, kWidth, kHeight), second), std::nullopt);
  ASSERT_TRUE(app_->paint(kBlue.rgb));
  ASSERT_TRUE(awaitColour(second, kBlue));
  EXPECT_EQ(first.count(), delivered);
  EXPECT_TRUE(first.errors().empty()) << "a stop is not a failure";
}

// A new size, layout or source rectangle takes effect on a still screen at once: the newest
// picture comes again in the new shape. Showing the pointer records the monitor anew.
TEST_F(MutterScreenCaptureTest, ANewConfigurationReshapesTheStillScreen) {
  const CaptureDisplay display = monitor();
  Delivered& delivered = fresh();
  ASSERT_EQ(startStream(display, configurationOf(PixelFormat::nv12, kWidth, kHeight), delivered), std::nullopt);
  ASSERT_TRUE(awaitColour(delivered, kRed));
  auto& stream = *streams_.back();
  const StreamConfiguration updates[] = {configurationOf(PixelFormat::i420, 320, 240),
                                         configurationOf(PixelFormat::nv12, 64, 48, DisplayRect{10, 10, 64, 48}), [] {
                                           auto shown = configurationOf(PixelFormat::nv12, kWidth, kHeight);
                                           shown.showsCursor = true;
                                           return shown;
                                         }()};
  for (const auto& update : updates) {
    SCOPED_TRACE(::testing::Message() << update.width << "x" << update.height << (update.showsCursor ? " cursor" : ""));
    std::optional<std::optional<CaptureError>> answer;
    stream.updateConfiguration(update,
                               [&](std::optional<CaptureError> error) { main_.post([&, error] { answer = error; }); });
    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::nullopt);
    ASSERT_TRUE(testing::pumpUntil(main_, [&] {
      const auto last = delivered.last();
      return last && last->imageBuffer->sameLayout(update.pixelFormat, update.width, update.height);
    })) << "no picture in the new shape";
    const auto last = delivered.last();
    EXPECT_TRUE(showsAll(*last->imageBuffer, kRed));
    EXPECT_TRUE(dirtyOf(*last).size() >= 1);
  }
  ASSERT_TRUE(app_->paint(kGreen.rgb));
  EXPECT_TRUE(awaitColour(delivered, kGreen)) << "the recorded-anew stream follows the screen";
  EXPECT_TRUE(delivered.errors().empty());
}

// Pictures reach the output at least half the minimum frame interval apart (the pacing
// grid's bound), and the newest colour is the one that stays.
TEST_F(MutterScreenCaptureTest, FasterPicturesWaitForTheirTurn) {
  const CaptureDisplay display = monitor();
  auto configuration = configurationOf(PixelFormat::nv12, 160, 120);
  configuration.minimumFrameInterval = MediaTime::make(1, 5);
  Delivered& delivered = fresh();
  ASSERT_EQ(startStream(display, configuration, delivered), std::nullopt);
  ASSERT_TRUE(awaitColour(delivered, kRed));
  for (const Colour* colour : {&kGreen, &kBlue, &kGreen, &kBlue}) app_->send(std::string("colour ") + colour->rgb);
  ASSERT_TRUE(app_->paint(kRed.rgb));
  ASSERT_TRUE(app_->paint(kBlue.rgb));
  ASSERT_TRUE(awaitColour(delivered, kBlue));
  std::lock_guard lock(delivered.mutex);
  for (std::size_t i = 1; i < delivered.arrivals.size(); ++i) {
    EXPECT_GE(delivered.arrivals[i] - delivered.arrivals[i - 1], 0.1 - 0.01) << "picture " << i;
  }
}

// Each stream records its own display's monitor.
TEST_F(MutterScreenCaptureTest, EachStreamShowsItsOwnMonitor) {
  testing::TempDir sideFolder;
  auto side = WaylandPaintApp::start(*suite_.mutter(), sideFolder.path(), {.colour = kGreen.rgb, .monitor = 1});
  ASSERT_TRUE(side) << side.error();
  const CaptureDisplay first = monitor("Meta-0");
  const CaptureDisplay second = monitor("Meta-1");
  EXPECT_NE(first.displayID, second.displayID);
  EXPECT_EQ(second.width, kSideWidth);
  Delivered& main = fresh();
  Delivered& beside = fresh();
  ASSERT_EQ(startStream(first, configurationOf(PixelFormat::nv12, kWidth, kHeight), main), std::nullopt);
  ASSERT_EQ(startStream(second, configurationOf(PixelFormat::i420, kSideWidth, kSideHeight), beside), std::nullopt);
  EXPECT_TRUE(awaitColour(main, kRed));
  EXPECT_TRUE(awaitColour(beside, kGreen));
  ASSERT_TRUE(side->paint(kBlue.rgb));
  EXPECT_TRUE(awaitColour(beside, kBlue));
  EXPECT_TRUE(showsAll(*main.last()->imageBuffer, kRed)) << "the other monitor's change is not this one's";
}

// A display whose connector the compositor has no monitor for, and one the registry does not
// know, fail to start as displays that are not there.
TEST_F(MutterScreenCaptureTest, AStreamOfAnUnknownMonitorFailsAsNoDisplay) {
  const DisplayRect elsewhere{kWidth, 0, 320, 240};
  strangers_ = std::make_unique<SimDisplayRegistry>(
      std::vector{SimDisplayRegistry::makeRecord(kMonitorID, "Meta-9", elsewhere)});
  const PrivateMutter& mutter = *suite_.mutter();
  capture_ = MutterScreenCapture::open(*strangers_, mutter.busAddress(), mutter.pipewireRemote());
  ASSERT_TRUE(capture_);
  const struct {
    const char* what;
    CaptureDisplay display;
  } cases[] = {{"an unknown connector", {kMonitorID, elsewhere, 320, 240, 1}},
               {"a display not in the registry", {kMonitorID + 1, {0, 0, 320, 240}, 320, 240, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Delivered& delivered = fresh();
    const auto failed = startStream(c.display, configurationOf(PixelFormat::nv12, 320, 240), delivered);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->domain, kCaptureStreamErrorDomain);
    EXPECT_EQ(failed->code, kCaptureNoDisplay) << failed->description;
    EXPECT_TRUE(delivered.errors().empty()) << "a failed start is answered, not reported";
  }
}

TEST_F(MutterScreenCaptureTest, AScreenshotShowsTheWholeMonitor) {
  ASSERT_TRUE(app_->paint(kBlue.rgb));
  // The compositor animates a new window into place: a stream shows when it has settled.
  Delivered& settled = fresh();
  ASSERT_EQ(startStream(monitor(), configurationOf(PixelFormat::nv12, 160, 120), settled), std::nullopt);
  ASSERT_TRUE(awaitColour(settled, kBlue));
  std::optional<std::expected<std::shared_ptr<PixelBuffer>, CaptureError>> shot;
  capture_->screenshot(monitor(), [&](auto answer) { main_.post([&, answer] { shot = answer; }); });
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return shot.has_value(); }));
  ASSERT_TRUE(*shot) << shot->error().description;
  const PixelBuffer& picture = ***shot;
  EXPECT_TRUE(picture.sameLayout(PixelFormat::nv12, kWidth, kHeight));
  EXPECT_TRUE(showsAll(picture, kBlue));
  EXPECT_TRUE(capture_->preflightAccess());
  EXPECT_TRUE(capture_->accessibilityTrusted()) << "the compositor offers remote desktop input";
  bool granted = false;
  capture_->requestAccess([&](bool answer) { granted = answer; });
  EXPECT_TRUE(granted);
}

TEST(MutterScreenCaptureOpenTest, IsNullWhereNoCompositorAnswers) {
  testing::TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  if (!bus) {
    TAVREL_MISSING_PART() << bus.error();
  }
  SimDisplayRegistry registry;
  EXPECT_EQ(MutterScreenCapture::open(registry, bus->address()), nullptr);
}

// The compositor's end reaches a running stream once, as an interruption.
// The compositor's end reaches a running stream once, as an interruption, whether its owner
// stops it afterwards or lets go of it in the failure handler (the worker still closes up).
TEST(MutterScreenCaptureEndTest, TheCompositorsEndIsReportedOnceAsAnInterruption) {
  for (const bool letGoInHandler : {false, true}) {
    SCOPED_TRACE(letGoInHandler ? "let go in the handler" : "stopped after");
    testing::TempDir folder;
    auto started = PrivateMutter::start(folder.path(), kWidth, kHeight);
    if (!started) {
      TAVREL_MISSING_PART() << started.error();
    }
    auto mutter = std::make_unique<PrivateMutter>(std::move(*started));
    auto registry = MutterDisplayRegistry::open(mutter->busAddress());
    ASSERT_TRUE(registry);
    auto capture = MutterScreenCapture::open(*registry, mutter->busAddress(), mutter->pipewireRemote());
    ASSERT_TRUE(capture);
    ShareableContent content;
    capture->fullContent([&](auto answer) { content = std::move(answer).value(); });
    ASSERT_EQ(content.displays.size(), 1u);

    ManualScheduler main;
    // Shared with the failure handler, which may outlive this scope's view of the stream.
    struct Reports {
      std::mutex mutex;
      std::vector<CaptureError> failures;
      std::shared_ptr<CaptureStream> held;
    };
    auto reports = std::make_shared<Reports>();
    StreamConfiguration configuration;
    configuration.width = kWidth;
    configuration.height = kHeight;
    auto stream =
        capture->makeStream(content.displays[0], configuration, [reports, letGoInHandler](CaptureError error) {
          std::shared_ptr<CaptureStream> last;
          std::lock_guard lock(reports->mutex);
          reports->failures.push_back(std::move(error));
          if (letGoInHandler) last = std::move(reports->held);
        });
    ASSERT_TRUE(stream->addOutput([](CaptureSample) {}, main));
    std::optional<std::optional<CaptureError>> answer;
    stream->start([&](std::optional<CaptureError> error) { main.post([&, error] { answer = error; }); });
    ASSERT_TRUE(testing::pumpUntil(main, [&] { return answer.has_value(); }));
    ASSERT_EQ(*answer, std::nullopt) << (*answer)->description;
    if (letGoInHandler) {
      std::lock_guard lock(reports->mutex);
      reports->held = std::exchange(stream, nullptr);
    }

    mutter.reset();
    const auto reported = [&] {
      std::lock_guard lock(reports->mutex);
      return reports->failures.size();
    };
    ASSERT_TRUE(testing::pumpUntil(main, [&] { return reported() >= 1; })) << "the end was not reported";
    if (!letGoInHandler) {
      // Once the stop has answered, the stream's threads are done: nothing more can come.
      bool stopped = false;
      stream->stop([&](std::optional<CaptureError>) { main.post([&] { stopped = true; }); });
      ASSERT_TRUE(testing::pumpUntil(main, [&] { return stopped; }));
    }
    std::lock_guard lock(reports->mutex);
    EXPECT_EQ(reports->held, nullptr);
    ASSERT_EQ(reports->failures.size(), 1u);
    EXPECT_EQ(reports->failures[0].domain, kCaptureStreamErrorDomain);
    EXPECT_EQ(reports->failures[0].code, kCaptureInterrupted) << reports->failures[0].description;
  }
}

}  // namespace
}  // namespace tavrel

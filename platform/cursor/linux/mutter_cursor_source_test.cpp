#include "platform/cursor/linux/mutter_cursor_source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/manual_scheduler.h"
#include "platform/display/linux/mutter_display_registry.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/linux/mutter_event_poster.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"
#include "tests/support/wayland_seat_priming.h"

namespace tavrel {
namespace {

using testing::PrivateMutter;
using testing::SuiteMutter;
using testing::TempDir;
using testing::WaylandPaintApp;

constexpr int kMonitorWidth = 1280;
constexpr int kMonitorHeight = 720;

MouseEvent motionTo(InputPoint at) {
  MouseEvent event;
  event.type = MouseEventType::moved;
  event.location = at;
  return event;
}

std::string describe(const std::optional<CursorPoint>& point) {
  return point ? "(" + std::to_string(point->x) + ", " + std::to_string(point->y) + ")" : "none";
}

// A picture a desktop could draw as its pointer: of a pointer's size, not blank, its hot spot
// on it.
::testing::AssertionResult plausiblePointer(const std::optional<CursorImage>& image) {
  if (!image) return ::testing::AssertionFailure() << "no picture";
  if (image->width < 8 || image->height < 8 || image->width > 384 || image->height > 384) {
    return ::testing::AssertionFailure() << "a picture of " << image->width << " x " << image->height;
  }
  if (image->rgba.size() != static_cast<std::size_t>(image->width) * image->height * 4) {
    return ::testing::AssertionFailure() << "pixels that do not fill the picture";
  }
  if (image->isBlank()) return ::testing::AssertionFailure() << "a blank picture";
  if (image->hotX < 0 || image->hotY < 0 || image->hotX >= image->width || image->hotY >= image->height) {
    return ::testing::AssertionFailure() << "the hot spot (" << image->hotX << ", " << image->hotY << ") off it";
  }
  return ::testing::AssertionSuccess();
}

// Two monitors side by side, the paint window on the left one; each test casts afresh.
class MutterCursorSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start({{kMonitorWidth, kMonitorHeight}, {kMonitorWidth, kMonitorHeight}});
    if (!suite_.mutter()) return;
    displays_ = MutterDisplayRegistry::open(suite_.mutter()->busAddress());
    if (!displays_) {
      failure_ = "the display registry did not open";
      return;
    }
    // Each monitor a window: over no window this compositor draws no pointer.
    auto app = WaylandPaintApp::start(*suite_.mutter(), suite_.folder() / "paint");
    auto right = WaylandPaintApp::start(*suite_.mutter(), suite_.folder() / "paint-right", {.monitor = 1});
    if (!app || !right) {
      failure_ = app ? right.error() : app.error();
      return;
    }
    app_ = std::make_unique<WaylandPaintApp>(std::move(*app));
    rightApp_ = std::make_unique<WaylandPaintApp>(std::move(*right));
    poster_ = MutterEventPoster::open(*displays_, suite_.mutter()->busAddress());
    if (!poster_) {
      failure_ = "the remote-desktop interface did not answer";
      return;
    }
    // The seat gets its pointer with the poster's session; the window hears it (and can set
    // its pointer) once the pointer has entered it after that.
    if (!testing::primeWaylandSeat(*poster_, *app_, testing::SeatPriming::pointer, {20, 20})) {
      failure_ = "the window never heard the session's pointer";
    }
  }
  static void TearDownTestSuite() {
    poster_.reset();
    app_.reset();
    rightApp_.reset();
    displays_.reset();
    suite_.stop();
  }

  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    ASSERT_TRUE(failure_.empty()) << failure_ << "\nmutter's log ends:\n" << suite_.mutter()->logTail();
    ASSERT_EQ(displays_->displays().size(), 2U);
    source_ = MutterCursorSource::open(displays_, suite_.mutter()->busAddress(), suite_.mutter()->pipewireRemote());
    ASSERT_TRUE(source_) << "mutter's log ends:\n" << suite_.mutter()->logTail();
  }
  void TearDown() override { source_.reset(); }

  // Posts a motion to `at` and waits until the source sees the pointer there.
  void moveTo(CursorPoint at) {
    auto posted = poster_->post(motionTo({at.x, at.y}));
    ASSERT_TRUE(posted.has_value()) << suite_.mutter()->logTail();
    ASSERT_TRUE(testing::waitUntil([&] { return source_->position() == at; }))
        << "the pointer was seen at " << describe(source_->position()) << ", not " << describe(at);
  }
  bool looks(bool blank) {
    const auto image = source_->currentImage();
    return image && image->isBlank() == blank;
  }
  bool awaitLook(bool blank) {
    return testing::waitUntil([&] { return looks(blank); });
  }

  static inline SuiteMutter suite_;
  static inline std::shared_ptr<DisplayRegistry> displays_;
  static inline std::unique_ptr<WaylandPaintApp> app_;
  static inline std::unique_ptr<WaylandPaintApp> rightApp_;
  static inline std::unique_ptr<MutterEventPoster> poster_;
  static inline std::string failure_;
  ManualScheduler scheduler_;
  std::shared_ptr<MutterCursorSource> source_;
};

// The pointer is found on either monitor, in global points, with a pointer's picture.
TEST_F(MutterCursorSourceTest, ThePositionFollowsThePointerAcrossMonitors) {
  const CursorPoint places[] = {{100, 200}, {kMonitorWidth + 300.0, 400}, {kMonitorWidth + 5.0, 700}, {640, 360}};
  for (const auto& place : places) {
    SCOPED_TRACE(describe(place));
    moveTo(place);
    // The picture may come a little after the place (a cast made again for a picture it lost).
    testing::waitUntil([&] { return bool(plausiblePointer(source_->currentImage())); });
    EXPECT_TRUE(plausiblePointer(source_->currentImage()));
  }
}

// The window hides and shows its pointer: each is told to the watch with the picture that goes
// with it; after the watch stops, nothing more is.
TEST_F(MutterCursorSourceTest, HidingAndShowingThePointerOverAWindowIsTold) {
  moveTo({300, 300});
  ASSERT_TRUE(awaitLook(false));
  const auto shown = source_->currentImage();
  ASSERT_TRUE(plausiblePointer(shown));

  int told = 0;
  source_->startWatching(scheduler_, [&] { ++told; });
  ASSERT_TRUE(app_->send("cursor none"));
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return told >= 1 && looks(true); }))
      << "told " << told << " times";
  const auto hidden = source_->currentImage();
  EXPECT_NE(hidden->serial, shown->serial);
  EXPECT_EQ(source_->position(), (CursorPoint{300, 300}));

  const int beforeShowing = told;
  ASSERT_TRUE(app_->send("cursor default"));
  ASSERT_TRUE(
      testing::pumpUntil(scheduler_, [&] { return told > beforeShowing && looks(false); }));
  const auto again = source_->currentImage();
  EXPECT_TRUE(plausiblePointer(again));
  EXPECT_NE(again->serial, hidden->serial);

  source_->stopWatching();
  const int stopped = told;
  ASSERT_TRUE(app_->send("cursor none"));
  // The source has seen the change (the picture says so); no report follows.
  ASSERT_TRUE(awaitLook(true));
  scheduler_.runUntilIdle();
  EXPECT_EQ(told, stopped);

  ASSERT_TRUE(app_->send("cursor default"));
  EXPECT_TRUE(awaitLook(false));
}

// A picture shown before keeps being answered while the pointer moves without changing it.
TEST_F(MutterCursorSourceTest, MovingWithoutAChangeOfPictureKeepsItsSerial) {
  moveTo({kMonitorWidth + 100.0, 100});
  ASSERT_TRUE(awaitLook(false));
  const auto first = source_->currentImage();
  moveTo({kMonitorWidth + 200.0, 150});
  EXPECT_EQ(source_->currentImage(), first);
}

// A monitor the registry tells of after the source opened is cast too.
TEST_F(MutterCursorSourceTest, AMonitorThatComesLaterIsFollowed) {
  const auto left = SimDisplayRegistry::makeRecord(1, "Meta-0", {0, 0, kMonitorWidth, kMonitorHeight});
  const auto right =
      SimDisplayRegistry::makeRecord(2, "Meta-1", {kMonitorWidth, 0, kMonitorWidth, kMonitorHeight});
  auto registry = std::make_shared<SimDisplayRegistry>(std::vector{left});
  source_ = MutterCursorSource::open(registry, suite_.mutter()->busAddress(), suite_.mutter()->pipewireRemote());
  ASSERT_TRUE(source_);
  moveTo({200, 100});

  registry->setDisplays({left, right});
  moveTo({kMonitorWidth + 250.0, 300});
  testing::waitUntil([&] { return bool(plausiblePointer(source_->currentImage())); });
  EXPECT_TRUE(plausiblePointer(source_->currentImage()));
}

TEST(MutterCursorSourceEnd, WithMutterGoneTheSourceAnswersNoneAtOnce) {
  TempDir folder;
  auto started = PrivateMutter::start(folder.path());
  if (!started) {
    TAVREL_MISSING_PART() << started.error();
  }
  auto mutter = std::make_unique<PrivateMutter>(std::move(*started));
  auto displays = std::make_shared<SimDisplayRegistry>(
      std::vector{SimDisplayRegistry::makeRecord(1, "Meta-0", {0, 0, 1920, 1080})});
  auto poster = MutterEventPoster::open(*displays, mutter->busAddress());
  ASSERT_NE(poster, nullptr);
  auto source = MutterCursorSource::open(displays, mutter->busAddress(), mutter->pipewireRemote());
  ASSERT_NE(source, nullptr) << mutter->logTail();
  ASSERT_TRUE(poster->post(motionTo({50, 60})).has_value());
  ASSERT_TRUE(testing::waitUntil([&] { return source->position() == CursorPoint{50, 60}; }))
      << describe(source->position());
  ASSERT_TRUE(source->currentImage());

  int told = 0;
  ManualScheduler scheduler;
  source->startWatching(scheduler, [&] { ++told; });
  ASSERT_TRUE(mutter->crash());
  // The picture's going is a change.
  ASSERT_TRUE(
      testing::pumpUntil(scheduler, [&] { return told >= 1 && !source->position() && !source->currentImage(); }))
      << "told " << told << " times";

  // Everything goes; the answers stay none and come at once, and the source ends quietly.
  mutter.reset();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->position());
  EXPECT_FALSE(source->currentImage());
  source.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(MutterCursorSourceOpen, ABusWithoutMutterGivesNoSource) {
  TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  ASSERT_TRUE(bus) << bus.error();
  auto displays = std::make_shared<SimDisplayRegistry>(
      std::vector{SimDisplayRegistry::makeRecord(1, "Meta-0", {0, 0, 1920, 1080})});
  EXPECT_EQ(MutterCursorSource::open(displays, bus->address()), nullptr);
}

}  // namespace
}  // namespace tavrel

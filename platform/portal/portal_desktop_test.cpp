#include "platform/portal/portal_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <mutex>

#include "base/manual_scheduler.h"
#include "platform/portal/portal_display_registry.h"
#include "platform/portal/portal_event_poster.h"
#include "platform/portal/portal_screen_capture.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_portal.h"
#include "tests/support/private_sway.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"

namespace tavrel {
namespace {

using testing::PrivatePortal;
using State = DesktopPortalSession::State;

// The back end's paint, in BT.709 video range.
constexpr const char* kPaint = "ff0000";
constexpr int kPaintY = 63;
constexpr int kPaintCb = 102;
constexpr int kPaintCr = 240;

bool showsPaint(const PixelBuffer& frame) {
  for (const auto& [x, y] : {std::pair{frame.width() / 2, frame.height() / 2}, std::pair{2, 2},
                             std::pair{frame.width() - 3, frame.height() - 3}}) {
    const int luma = frame.plane(0)[y * frame.stride(0) + x];
    const std::uint8_t* chroma = frame.plane(1) + (y / 2) * frame.stride(1) + (x / 2) * 2;
    if (std::abs(luma - kPaintY) > 3 || std::abs(chroma[0] - kPaintCb) > 3 || std::abs(chroma[1] - kPaintCr) > 3) {
      return false;
    }
  }
  return true;
}

struct Delivered {
  std::mutex mutex;
  std::shared_ptr<PixelBuffer> last;
  std::vector<CaptureError> failures;
};

class PortalDesktopTest : public ::testing::Test {
 protected:
  void startPortal(PrivatePortal::Options options) {
    options.colour = kPaint;
    auto portal = PrivatePortal::start(folder_.path() / "portal", options);
    if (!portal) {
      if (testing::runningUnderContinuousIntegration()) FAIL() << portal.error();
      GTEST_SKIP() << portal.error();
    }
    portal_.emplace(std::move(*portal));
  }

  std::shared_ptr<DesktopPortalSession> openSession(double answerSeconds = 30) {
    return DesktopPortalSession::open(
        {.busAddress = portal_->busAddress(), .tokenFile = tokenFile(), .answerSeconds = answerSeconds});
  }

  std::filesystem::path tokenFile() const { return folder_.path() / "state/portal-restore-token"; }

  // Starts a stream of `display` and waits for a picture in the back end's paint.
  std::shared_ptr<PixelBuffer> awaitPaint(ScreenCapture& capture, const CaptureDisplay& display) {
    auto& delivered = delivered_.emplace_back();
    StreamConfiguration configuration;
    configuration.width = display.width;
    configuration.height = display.height;
    auto stream = capture.makeStream(display, configuration, [&delivered](CaptureError error) {
      std::lock_guard lock(delivered.mutex);
      delivered.failures.push_back(std::move(error));
    });
    streams_.push_back(stream);
    EXPECT_TRUE(stream->addOutput(
        [&delivered](CaptureSample sample) {
          std::lock_guard lock(delivered.mutex);
          delivered.last = sample.imageBuffer;
        },
        main_));
    std::optional<std::optional<CaptureError>> started;
    stream->start([&](std::optional<CaptureError> error) { main_.post([&, error] { started = error; }); });
    if (!testing::pumpUntil(main_, [&] { return started.has_value(); })) {
      ADD_FAILURE() << "the stream did not start";
      return nullptr;
    }
    if (*started) {
      ADD_FAILURE() << "the stream failed to start: " << (*started)->description;
      return nullptr;
    }
    std::shared_ptr<PixelBuffer> found;
    testing::pumpUntil(main_, [&] {
      std::lock_guard lock(delivered.mutex);
      if (delivered.last && showsPaint(*delivered.last)) found = delivered.last;
      return found != nullptr;
    });
    if (!found) {
      std::lock_guard lock(delivered.mutex);
      ADD_FAILURE() << "no painted picture; " << (delivered.last ? "pictures came" : "no picture came") << "; "
                    << delivered.failures.size() << " failures"
                    << (delivered.failures.empty() ? "" : ": " + delivered.failures.front().description);
    }
    return found;
  }

  // The back end's calls, for failure messages.
  std::string calls() const {
    std::string text;
    for (const auto& line : portal_->log()) text += line + "\n";
    return text;
  }

  // The outcome of starting a stream of `display`.
  std::optional<CaptureError> startOutcome(ScreenCapture& capture, const CaptureDisplay& display) {
    auto stream = capture.makeStream(display, {.width = display.width, .height = display.height}, nullptr);
    streams_.push_back(stream);
    std::optional<std::optional<CaptureError>> started;
    stream->start([&](std::optional<CaptureError> error) { main_.post([&, error] { started = error; }); });
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return started.has_value(); }));
    return started.value_or(std::nullopt);
  }

  void TearDown() override {
    for (auto& stream : streams_) {
      bool stopped = false;
      stream->stop([&](std::optional<CaptureError>) { main_.post([&] { stopped = true; }); });
      testing::pumpUntil(main_, [&] { return stopped; });
    }
    streams_.clear();
  }

  testing::TempDir folder_;
  ManualScheduler main_;
  std::optional<PrivatePortal> portal_;
  std::deque<Delivered> delivered_;
  std::vector<std::shared_ptr<CaptureStream>> streams_;
};

// The person allows once: the displays are the streams' monitors where the portal places them,
// each stream shows its painted picture, and the restore token kept makes the next start (a
// new session, as at the host's next start) ask nothing even when the person would refuse now.
TEST_F(PortalDesktopTest, AGrantIsRememberedAndTheMonitorsAreCaptured) {
  startPortal({.monitors = {{640, 480, 0, 0}, {320, 240, 640, 0}}, .input = false});
  if (!portal_) return;
  {
    auto session = openSession();
    ASSERT_TRUE(session);
    auto registry = PortalDisplayRegistry::make(session);
    PortalScreenCapture capture(session);
    session->start();
    const auto settled = session->awaitSettled(20);
    ASSERT_EQ(settled.state, State::started) << settled.why << "\n" << portal_->frontEndLog();
    ASSERT_TRUE(portal_->awaitLog("Start asked granted"));
    EXPECT_TRUE(portal_->awaitLog("SelectSources types=1 multiple=1 cursor=2 persist=2 restored=0")) << calls();

    ASSERT_TRUE(testing::pumpUntil(main_, [&] { return registry->displays().size() == 2; }));
    const auto displays = registry->displays();
    EXPECT_EQ(displays[0].frame, (DisplayRect{0, 0, 640, 480}));
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_EQ(displays[1].frame, (DisplayRect{640, 0, 320, 240}));
    EXPECT_NE(displays[0].id, displays[1].id);

    std::optional<ShareableContent> content;
    capture.fullContent([&](std::expected<ShareableContent, CaptureError> got) {
      if (got) content = *got;
    });
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 2u);
    for (const auto& display : content->displays) {
      const auto picture = awaitPaint(capture, display);
      ASSERT_TRUE(picture) << "no painted picture of display " << display.displayID;
      EXPECT_EQ(picture->width(), display.width);
    }
    TearDown();
  }
  struct stat info {};
  ASSERT_EQ(::stat(tokenFile().c_str(), &info), 0) << "no restore token kept";
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  portal_->setAnswer("refuse");
  const std::size_t before = portal_->log().size();
  auto again = openSession();
  again->start();
  EXPECT_EQ(again->awaitSettled(20).state, State::started);
  EXPECT_TRUE(portal_->awaitLog("SelectSources types=1 multiple=1 cursor=2 persist=2 restored=1", before)) << calls();
  EXPECT_TRUE(portal_->awaitLog("Start restored granted", before)) << "the second start asked the person";
}

// The desktop ends the session (the person stopped the sharing there): a running stream is
// interrupted, and the next session asks the person again instead of restoring the grant.
TEST_F(PortalDesktopTest, ASessionTheDesktopEndedIsNotRestoredSilently) {
  startPortal({.input = false});
  if (!portal_) return;
  auto session = openSession();
  ASSERT_TRUE(session);
  PortalScreenCapture capture(session);
  session->start();
  const auto first = session->awaitSettled(20);
  ASSERT_EQ(first.state, State::started) << first.why;
  ASSERT_TRUE(awaitPaint(capture, {first.streams[0].displayID, first.streams[0].frame, 640, 480, 1}));

  portal_->setAnswer("close");
  ASSERT_TRUE(portal_->awaitLog("SessionsEndedByDesktop"));
  ASSERT_TRUE(testing::pumpUntil(main_, [&] {
    std::lock_guard lock(delivered_.back().mutex);
    return !delivered_.back().failures.empty();
  })) << "the stream was not told";
  {
    std::lock_guard lock(delivered_.back().mutex);
    EXPECT_EQ(delivered_.back().failures.front().code, kCaptureInterrupted);
  }
  EXPECT_EQ(session->snapshot().state, State::idle);

  portal_->setAnswer("refuse");
  const std::size_t before = portal_->log().size();
  session->start();
  EXPECT_EQ(session->awaitSettled(20).state, State::declined);
  EXPECT_TRUE(portal_->awaitLog("SelectSources types=1 multiple=1 cursor=2 persist=2 restored=0", before)) << calls();
  EXPECT_TRUE(portal_->awaitLog("Start asked refused", before)) << calls();
}

// A refusal is the person's: capture answers it as declined (not as a failure to start), access
// reads as refused until asked again, and asking again shows the dialog anew.
TEST_F(PortalDesktopTest, ARefusalIsReportedAsDeclinedUntilAskedAgain) {
  startPortal({.input = true, .answer = "refuse"});
  if (!portal_) return;
  auto session = openSession();
  ASSERT_TRUE(session);
  PortalScreenCapture capture(session);
  PortalEventPoster poster(session);

  std::optional<std::expected<ShareableContent, CaptureError>> content;
  capture.fullContent([&](std::expected<ShareableContent, CaptureError> got) { main_.post([&, got] { content = got; }); });
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return content.has_value(); }));
  ASSERT_FALSE(*content);
  EXPECT_EQ(content->error().code, kCaptureUserDeclined) << content->error().description;
  EXPECT_FALSE(capture.preflightAccess());
  EXPECT_FALSE(capture.accessibilityTrusted());
  EXPECT_EQ(poster.source().error(), InputPostError::sourceUnavailable);

  // A stream does not ask again by itself. (The refused session's close may still reach the
  // desktop meanwhile: only the asking calls count.)
  const auto asks = [&] {
    return std::ranges::count_if(portal_->log(), [](const std::string& line) {
      return line.starts_with("CreateSession") || line.starts_with("Select") || line.starts_with("Start ");
    });
  };
  const std::size_t asked = portal_->log().size();
  const auto asksBefore = asks();
  const auto outcome = startOutcome(capture, {.displayID = 1, .width = 640, .height = 480});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, kCaptureUserDeclined);
  EXPECT_EQ(asks(), asksBefore) << calls();

  portal_->setAnswer("grant");
  std::optional<bool> granted;
  capture.requestAccess([&](bool answer) { main_.post([&, answer] { granted = answer; }); });
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return granted.has_value(); }));
  EXPECT_TRUE(*granted);
  EXPECT_TRUE(capture.preflightAccess());
  EXPECT_TRUE(portal_->awaitLog("Start asked granted", asked));
}

// A dialog nobody answers blocks nobody: start() returns at once and the session reads as
// starting; the bound closes the dialog and the start counts as failed, not as a refusal.
// Ending the session while a dialog is open closes that dialog too.
TEST_F(PortalDesktopTest, AnUnansweredDialogIsClosedByItsBound) {
  startPortal({.input = false, .answer = "silent"});
  if (!portal_) return;
  {
    auto session = openSession(/*answerSeconds=*/1.0);
    ASSERT_TRUE(session);
    session->start();
    EXPECT_EQ(session->snapshot().state, State::starting);
    ASSERT_TRUE(portal_->awaitLog("Start asked silent"));
    ASSERT_TRUE(portal_->awaitLog("RequestClosed")) << "the bound did not close the dialog";
    const auto settled = session->awaitSettled(10);
    EXPECT_EQ(settled.state, State::failed);
    EXPECT_NE(settled.why.find("in time"), std::string::npos) << settled.why;
  }
  const std::size_t before = portal_->log().size();
  {
    auto session = openSession(/*answerSeconds=*/60.0);
    session->start();
    ASSERT_TRUE(portal_->awaitLog("Start asked silent", before));
  }
  EXPECT_TRUE(portal_->awaitLog("RequestClosed", before)) << "ending the session left its dialog open";
}

// Input goes to the portal as the desktop's own devices would send it: motion addressed to the
// stream under the point in that stream's coordinates, evdev buttons and keys, text as keysyms,
// wheel steps and smooth scrolls.
TEST_F(PortalDesktopTest, InputReachesThePortalAsItsCalls) {
  startPortal({.monitors = {{640, 480, 0, 0}, {320, 240, 640, 0}}, .input = true});
  if (!portal_) return;
  auto session = openSession();
  ASSERT_TRUE(session);
  session->start();
  const auto settled = session->awaitSettled(20);
  ASSERT_EQ(settled.state, State::started) << settled.why;
  ASSERT_EQ(settled.streams.size(), 2u);
  const std::string first = std::to_string(settled.streams[0].node);
  const std::string second = std::to_string(settled.streams[1].node);
  // A front end whose remote desktop cannot remember a session (version 1) is not asked to.
  EXPECT_TRUE(portal_->awaitLog(session->offer().remoteVersion >= 2 ? "SelectDevices types=3 persist=2"
                                                                    : "SelectDevices types=3 persist=0"))
      << calls();
  PortalEventPoster poster(session);
  ASSERT_TRUE(poster.source());

  const struct {
    InputEvent event;
    std::vector<std::string> calls;
  } cases[] = {
      {MouseEvent{.type = MouseEventType::moved, .location = {100, 50}},
       {"NotifyPointerMotionAbsolute " + first + " 100 50"}},
      {MouseEvent{.type = MouseEventType::leftDown, .location = {700, 20}},
       {"NotifyPointerMotionAbsolute " + second + " 60 20", "NotifyPointerButton 272 1"}},
      {MouseEvent{.type = MouseEventType::leftUp, .location = {700, 20}},
       {"NotifyPointerMotionAbsolute " + second + " 60 20", "NotifyPointerButton 272 0"}},
      // Beyond every display: the nearest one's edge.
      {CursorWarp{{5000, 5000}}, {"NotifyPointerMotionAbsolute " + second + " 319 239"}},
      {KeyEvent{.keyCode = 0, .down = true}, {"NotifyKeyboardKeycode 30 1"}},
      {KeyEvent{.keyCode = 0, .down = false}, {"NotifyKeyboardKeycode 30 0"}},
      {KeyEvent{.down = true, .unicode = u"é"}, {"NotifyKeyboardKeysym 233 1", "NotifyKeyboardKeysym 233 0"}},
      {ScrollEvent{.wheel1 = 80, .location = {10, 10}},
       {"NotifyPointerMotionAbsolute " + first + " 10 10", "NotifyPointerAxisDiscrete 0 -2"}},
      {ScrollEvent{.wheel1 = -40, .location = {10, 10}, .continuous = true, .scrollPhase = 4},
       {"NotifyPointerAxis -0 10 finish=1"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = portal_->log().size();
    ASSERT_TRUE(poster.post(c.event));
    ASSERT_TRUE(poster.sync());
    // The front end passes each call on without waiting for the back end: the calls are
    // awaited in the back end's log.
    portal_->awaitLog(c.calls.back(), before + c.calls.size() - 1);
    const auto log = portal_->log();
    const std::vector<std::string> calls(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    EXPECT_EQ(calls, c.calls) << "for the case that expects " << c.calls.front();
  }
}

// A back end with screen casts only (wlroots'): the screen is captured, the grant is still
// remembered (on the screen cast's own request), and there is no input source.
TEST_F(PortalDesktopTest, ScreenCastsAloneShowTheScreenWithoutInput) {
  startPortal({.input = false});
  if (!portal_) return;
  auto desktop = PortalDesktop::connect(portal_->busAddress(), tokenFile());
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->session->offersInput());
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return desktop->displays->displays().size() == 1; }));
  EXPECT_TRUE(portal_->awaitLog("CreateSession screencast"));
  EXPECT_TRUE(portal_->awaitLog("SelectSources types=1 multiple=1 cursor=2 persist=2 restored=0"));
  EXPECT_EQ(desktop->poster->source().error(), InputPostError::sourceUnavailable);
  EXPECT_TRUE(desktop->capture->accessibilityTrusted()) << "no input to grant must not stop the screen being shown";
  const auto display = desktop->displays->displays().front();
  EXPECT_TRUE(awaitPaint(*desktop->capture, {display.id, display.frame, 640, 480, 1}));
}

// Headless Sway with its real portal back end (screen casts only, no remote input): a window
// painted on it reaches the capture through the portal's stream, and there is no input source.
// xdg-desktop-portal-wlr 0.7 casts only a compositor that offers GPU buffers, which needs a
// render node (/dev/dri): without one its start fails, which must read as a failure to start
// (never as the person's refusal), with the back end's own reason in its log.
TEST_F(PortalDesktopTest, ASwayDesktopIsCastWithoutInput) {
  auto sway = testing::PrivateSway::start(folder_.path() / "sway");
  if (!sway) {
    if (testing::runningUnderContinuousIntegration()) FAIL() << sway.error();
    GTEST_SKIP() << sway.error();
  }
  auto window = testing::WaylandPaintApp::start(sway->environment(), folder_.path() / "window", {.colour = kPaint});
  ASSERT_TRUE(window) << window.error() << sway->swayLog();
  auto desktop = PortalDesktop::connect(sway->busAddress(), tokenFile());
  ASSERT_TRUE(desktop) << "the portal offered no screen casts";
  EXPECT_FALSE(desktop->session->offersInput());
  EXPECT_EQ(desktop->poster->source().error(), InputPostError::sourceUnavailable);
  const auto settled = desktop->session->awaitSettled(20);
  if (settled.state == State::started) {
    ASSERT_EQ(settled.streams.size(), 1u);
    EXPECT_EQ(settled.streams[0].frame, (DisplayRect{0, 0, 640, 480}));
    EXPECT_TRUE(awaitPaint(*desktop->capture, {settled.streams[0].displayID, settled.streams[0].frame, 640, 480, 1}))
        << sway->portalBackendLog();
    return;
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/dri")) << "a render node is there, yet nothing was cast: " << settled.why
                                                    << "\n" << sway->portalBackendLog();
  EXPECT_EQ(settled.state, State::failed) << settled.why;
  EXPECT_NE(sway->portalBackendLog().find("unable to receive a valid format"), std::string::npos)
      << sway->portalBackendLog();
  const auto outcome = startOutcome(*desktop->capture, {.displayID = 1, .width = 640, .height = 480});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, kCaptureFailedToStart) << outcome->description;
}

}  // namespace
}  // namespace tavrel

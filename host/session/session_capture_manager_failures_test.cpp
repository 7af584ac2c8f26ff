#include <gtest/gtest.h>

#include "core/models/tavrel_user_facing_error.h"
#include "host/capture/screen_capture_error.h"
#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;
using CaptureKind = CaptureFailureKind;
using Call = SimScreenCapture::Call;

CaptureFailure failure(CaptureKind kind, std::string text = "it broke") { return {kind, std::move(text)}; }

TEST(SessionCaptureFailures, FourFailuresOfOnePhoneWithinAMinuteStopItAndTheHistoryStartsAgain) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto phone = bench.client("phone-a");
  auto fail = [&] {
    bench.onMain([&] { bench.manager().handlePipelineFailure(phone->id, "encoder", failure(CaptureKind::other)); });
  };
  const std::string stop = "p2p.stopClient " + phone->id.shortID() + " " +
                           std::string(TavrelUserFacingError::macCaptureKeepsFailing);
  for (int i = 0; i < 3; ++i) {
    fail();
    bench.scheduler.advance(15);
  }
  EXPECT_EQ(bench.neighbours.journal->count("p2p.drop " + phone->id.shortID() + " Pipeline failed: encoder"), 3u);
  EXPECT_EQ(bench.neighbours.journal->count(stop), 0u);
  EXPECT_EQ(bench.service->statusDetail.get(), "Pipeline failed: encoder");
  fail();
  EXPECT_EQ(bench.neighbours.journal->count(stop), 1u);
  EXPECT_EQ(log.count("capture failed 4 times in 60s — telling the device and stopping (encoder)"), 1u);

  // Counted afresh after a stop, and failures older than a minute fall out.
  for (int i = 0; i < 3; ++i) {
    fail();
    bench.scheduler.advance(31);
  }
  fail();
  EXPECT_EQ(bench.neighbours.journal->count(stop), 1u) << "two of the four are older than 60 s";
}

TEST(SessionCaptureFailures, AClientWithoutAPhoneIdentifierIsNeverStoppedForRepeatedFailures) {
  CaptureBench bench;
  bench.host();
  auto anonymous = bench.client();
  for (int i = 0; i < 6; ++i) {
    bench.onMain([&] { bench.manager().handlePipelineFailure(anonymous->id, "encoder", std::nullopt); });
  }
  EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient"), 0u);
  EXPECT_EQ(bench.neighbours.journal->count("p2p.drop"), 6u);
}

TEST(SessionCaptureFailures, RefusedScreenRecordingAndMissingDisplaysTellTheDevice) {
  struct Case {
    const char* name;
    CaptureKind kind;
    bool granted;
    bool refusedByCapture;
    bool noDisplays;
    bool lidClosed;
    std::string_view sentence;
    std::string status;
    bool displaysCannotBeCaptured = false;
  };
  const std::vector<Case> cases = {
      {"refused by capture", CaptureKind::other, true, true, false, false, TavrelUserFacingError::macScreenRecordingOff,
       std::string(HostSessionService::kScreenRecordingRefused)},
      {"granted, the error says denied", CaptureKind::permissionDenied, true, false, false, false,
       TavrelUserFacingError::macScreenRecordingOff, "Pipeline failed: start"},
      {"not granted", CaptureKind::other, false, false, false, false, TavrelUserFacingError::macScreenRecordingOff,
       "Screen recording is off — this desktop’s X server doesn’t let Tavrel capture the screen (it needs the MIT-SHM, "
       "DAMAGE and XFIXES extensions). Start Tavrel in a desktop session that has them, then quit and reopen Tavrel."},
      {"no display online", CaptureKind::noDisplay, true, false, true, false, TavrelUserFacingError::macNoScreen,
       "No screen to show a device. Connect a display."},
      // The simulated display is listed, but nothing draws on it: told at once, never retried.
      {"displays nothing can capture", CaptureKind::noDisplay, true, false, false, false,
       TavrelUserFacingError::macNoScreen, "No screen to show a device. Connect a display.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBench bench(CaptureBench::Options{.displaysCannotBeCaptured = c.displaysCannotBeCaptured});
    bench.host();
    auto phone = bench.client("phone-a");
    bench.neighbours.permissions->screenRecording = c.granted;
    bench.neighbours.permissions->refusedByCapture = c.refusedByCapture;
    if (c.noDisplays) bench.displays.setDisplays({});
    bench.onMain([&] { bench.manager().handlePipelineFailure(phone->id, "start", failure(c.kind)); });
    EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient " + phone->id.shortID() + " " + std::string(c.sentence)),
              1u);
    EXPECT_EQ(bench.service->statusDetail.get(), c.status);
  }
}

TEST(SessionCaptureFailures, TheLidClosedWithOnlyTheBuiltInPanelStopsTheDeviceAndAnExternalDisplayIsWoken) {
  CaptureBench bench;
  bench.host();
  auto phone = bench.client("phone-a");
  bench.neighbours.powerControl->clamshellClosed = true;
  bench.displays.remove(CaptureBench::kSide);
  bench.onMain([&] { bench.manager().handlePipelineFailure(phone->id, "start", failure(CaptureKind::noDisplay)); });
  EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient " + phone->id.shortID() + " " +
                                            std::string(TavrelUserFacingError::macNoScreenLidClosed)),
            1u);

  bench.displays.add(CaptureBench::sideRecord());
  bench.onMain([&] { bench.manager().handlePipelineFailure(phone->id, "start", failure(CaptureKind::noDisplay)); });
  EXPECT_EQ(bench.neighbours.journal->count("power.wakeDisplay viewer connected"), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient"), 1u);
}

TEST(SessionCaptureFailures, NoDisplayRetriesBackOffFourTimesThenTheDeviceRedialsAndAQuietSpellStartsAfresh) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto phone = bench.client("phone-a", /*activeViewer=*/false);
  auto fail = [&] {
    bench.onMain([&] { bench.manager().handlePipelineFailure(phone->id, "start", failure(CaptureKind::notRunning)); });
  };
  const double delays[] = {0.4, 0.8, 1.6, 3.2};
  for (int i = 0; i < 4; ++i) {
    fail();
    bench.scheduler.advance(delays[i] - 0.05);
    EXPECT_EQ(phone->routeReadyCalls, i) << "not before its delay";
    bench.scheduler.advance(0.1);
    EXPECT_EQ(phone->routeReadyCalls, i + 1);
  }
  EXPECT_EQ(log.count("capture was stopped while it was starting; trying again in 3.2s (4 of 4)"), 1u);
  fail();
  EXPECT_EQ(bench.neighbours.journal->count("p2p.drop " + phone->id.shortID() + " Pipeline failed: capture did not start"),
            1u);
  EXPECT_EQ(log.count("capture still not started after 4 tries"), 1u);

  fail();
  EXPECT_EQ(log.count("trying again in 0.4s (1 of 4)"), 2u);
  bench.scheduler.advance(31);
  fail();
  EXPECT_EQ(log.count("trying again in 0.4s (1 of 4)"), 3u) << "an entry older than 30 s starts again";
}

TEST(SessionCaptureFailures, RestartRetriesBackOffSixTimesThenGiveUpUntilSomethingCancelsTheRun) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.client("phone-a");
  auto second = bench.client("phone-b");
  bench.onMain([&] { bench.manager().handleSelectDisplay(CaptureBench::kSide, second->id); });
  auto side = bench.manager().sideCaptures().at(CaptureBench::kSide);
  bench.scheduler.runUntilIdle();
  ASSERT_TRUE(side->surface->startState().streaming);

  bench.capture.setAnswer(Call::start, {.error = CaptureError{"test", 1, "the display is busy"}});
  bench.capture.lastStream()->fail(captureStreamError(kCaptureInterrupted, "display went away"));
  // A restart waits a moment for the old stream's stop.
  bench.scheduler.advance(0.1);
  EXPECT_EQ(log.count("TavrelMac:surface failure (display 2) — display went away"), 1u);
  EXPECT_EQ(log.count("TavrelMac:capture restart FAILED (display 2) — the display is busy"), 1u);

  const std::vector<std::pair<std::string, double>> delays = {{"0.5", 0.5}, {"1.0", 1}, {"2.0", 2},
                                                               {"4.0", 4},   {"5.0", 5}, {"5.0", 5}};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string line = "capture restart retry in " + delays[i].first + "s (attempt " + std::to_string(i + 1) +
                             "/6) — SCK failure: display went away";
    EXPECT_EQ(log.count(line), 1u) << line;
    bench.scheduler.advance(delays[i].second + 0.1);
  }
  EXPECT_EQ(log.count("TavrelMac:capture restart retry GIVING UP after 6 attempts (SCK failure: display went away) — "
                      "waiting for a display edge"),
            1u);
  EXPECT_EQ(side->restartAttempt, 6);
  EXPECT_FALSE(side->restartRetryWork.has_value());

  // The display comes back: the next start succeeds and ends the run.
  bench.capture.setAnswer(Call::start, {});
  bench.onMain([&] { bench.manager().restartSideCapture(side, "wake"); });
  bench.scheduler.advance(0.1);
  EXPECT_TRUE(side->surface->startState().streaming);
  EXPECT_EQ(side->restartAttempt, 0);
}

TEST(SessionCaptureFailures, ADueRetryIsDeferredWhileADisplayChangeOwnsTheSurfaceAndDroppedWhenCaptureIsUp) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(viewer->id)->has_value());
  auto pinned = bench.service->pinnedCapture;
  bench.onMain([&] {
    bench.manager().setCaptureSuspendedForDisplayChange(true);
    bench.manager().scheduleCaptureRestartRetry(pinned, "a test");
  });
  bench.scheduler.advance(0.5);
  EXPECT_EQ(log.count("capture restart retry deferred — a display change owns the surface"), 1u);
  EXPECT_EQ(log.count("capture restart retry in 1.0s (attempt 2/6) — a test"), 1u);
  bench.onMain([&] { bench.manager().setCaptureSuspendedForDisplayChange(false); });
  bench.scheduler.advance(1.0);
  EXPECT_EQ(log.count("TavrelMac:capture restart retry not needed — capture is up (a test)"), 1u);
  EXPECT_EQ(pinned->restartAttempt, 0);
}

TEST(SessionCaptureFailures, ASurfaceFailureOfARetiredDisplayCaptureIsOnlyLogged) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  std::shared_ptr<HostCapturePort> side;
  bench.onMain([&] {
    side = bench.manager().makeSideCapture(CaptureBench::kSide, "a test");
    bench.manager().dropSideCaptureIfUnwatched(side);
    bench.manager().handleSurfaceFailure("gone", side->surface);
  });
  EXPECT_EQ(log.count("TavrelMac:surface failure of a dropped capture — ignored (gone)"), 1u);
  EXPECT_EQ(log.count("capture restart"), 0u);
}

}  // namespace
}  // namespace tavrel

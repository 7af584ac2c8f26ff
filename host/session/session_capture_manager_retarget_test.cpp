#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;
using Retarget = SessionCaptureManagement::Retarget;

void queue(CaptureBench& bench, const Retarget& r) {
  bench.onMain([&] { bench.manager().queueCaptureRetarget(r); });
}

// Hosting with one watching client whose shared capture streams the main display.
std::shared_ptr<testing::CountingPipeline> streaming(CaptureBench& bench) {
  bench.host();
  auto viewer = bench.client("phone-a");
  EXPECT_TRUE(bench.startPinned(viewer->id)->has_value());
  EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
  return viewer;
}

TEST(SessionCaptureRetarget, TheNewestWaitingRequestWinsAndTheQueueLineSaysSo) {
  CaptureBench bench;
  LogCapture log;
  streaming(bench);
  const int generation = bench.manager().displaySwitch().generation;
  bench.onMain([&] {
    bench.manager().queueCaptureRetarget({CaptureBench::kSide, "first", true, true, false});
    bench.manager().queueCaptureRetarget({CaptureBench::kMain, "second", true, true, false});
  });
  EXPECT_EQ(log.count("TavrelMac:capture retarget queued (first) id=2 superseded=0 running=0"), 1u);
  EXPECT_EQ(log.count("TavrelMac:capture retarget queued (second) id=1 superseded=1 running=1"), 1u);
  EXPECT_EQ(bench.manager().displaySwitch().generation, generation + 1) << "one runner for both";
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:capture retarget done (first)"), 0u) << "a superseded request never runs";
  EXPECT_EQ(log.count("TavrelMac:capture retarget done (second) id=1"), 1u);
  EXPECT_EQ(bench.manager().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(CaptureBench::kMain));
  EXPECT_FALSE(bench.manager().displaySwitch().running) << "the runner finished";
  EXPECT_FALSE(bench.manager().displaySwitch().startedAt.has_value());
}

TEST(SessionCaptureRetarget, ARunnerIsAbandonedOnlyWhenBusyForMoreThanTwentySeconds) {
  struct Case {
    double busy;
    bool abandoned;
  };
  for (const Case c : {Case{20.0, false}, Case{20.1, true}}) {
    CaptureBench bench;
    LogCapture log;
    streaming(bench);
    // The runner waits for an added display that keeps settling.
    bench.onMain([&] { bench.service->addedDisplayChangeRunning = true; });
    queue(bench, {std::nullopt, "held", true, true, false});
    const int generation = bench.manager().displaySwitch().generation;
    // Busy that long since its start (the hold itself would take its request at 20 s).
    bench.onMain([&] { bench.manager().setDisplaySwitchStartedAt(bench.scheduler.wallNow() - c.busy); });
    queue(bench, {std::nullopt, "newer", true, true, false});
    EXPECT_EQ(log.count("capture retarget runner STALLED"), c.abandoned ? 1u : 0u) << c.busy;
    EXPECT_EQ(bench.manager().displaySwitch().generation, generation + (c.abandoned ? 1 : 0)) << c.busy;
    // A fresh runner waits for the added display too.
    EXPECT_EQ(log.count("TavrelMac:capture retarget held — an added display is still settling"),
              c.abandoned ? 2u : 1u);
    bench.onMain([&] { bench.service->addedDisplayChangeRunning = false; });
    bench.scheduler.advance(30);
    EXPECT_EQ(log.count("TavrelMac:capture retarget done (newer)"), 1u) << c.busy;
    EXPECT_EQ(log.count("TavrelMac:capture retarget done (held)"), 0u) << c.busy;
    EXPECT_FALSE(bench.manager().displaySwitch().running) << c.busy;
  }
}

TEST(SessionCaptureRetarget, InPlaceResizesTheStreamOfItsDisplayAndRestartsOneShowingAnother) {
  struct Case {
    std::optional<std::uint32_t> display;
    const char* note;
    std::size_t streams;
  };
  for (const Case c : {Case{std::nullopt, " (resized in place)", 1u},
                       Case{CaptureBench::kSide, " (in place refused — restarted)", 2u}}) {
    CaptureBench bench;
    LogCapture log;
    streaming(bench);
    queue(bench, {c.display, "stale", true, true, true});
    bench.scheduler.advance(2);
    EXPECT_EQ(log.count(std::string("ms") + c.note), 1u) << c.note;
    EXPECT_EQ(bench.capture.streams().size(), c.streams) << c.note;
    EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
    EXPECT_EQ(bench.service->statusDetail.get(),
              std::optional<std::string>("Capturing " + bench.service->activeCaptureDisplayName.get()));
  }
}

TEST(SessionCaptureRetarget, AFailedResizeInPlaceRestartsTheStream) {
  CaptureBench bench;
  LogCapture log;
  streaming(bench);
  // The display changed size, so the resize needs a configuration write, which is refused.
  bench.displays.update(CaptureBench::kMain, [](DisplayRecord& r) { r.frame.width = 1600; });
  bench.capture.setAnswer(SimScreenCapture::Call::update, {.error = CaptureError{"test", 1, "resize refused"}});
  queue(bench, {std::nullopt, "stale", true, true, true});
  bench.scheduler.advance(2);
  EXPECT_EQ(log.count("TavrelMac:capture resize in place failed (stale) —"), 1u);
  EXPECT_EQ(log.count(" (in place refused — restarted)"), 1u);
  EXPECT_EQ(bench.capture.streams().size(), 2u);
}

TEST(SessionCaptureRetarget, WithoutViewersThePinMovesAndTheStopIsScheduled) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto idle = bench.client("phone-a", false);
  queue(bench, {CaptureBench::kSide, "selectDisplay", true, true, false});
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:capture pin updated (selectDisplay) id=2 — SCK paused (no active viewers)"), 1u);
  EXPECT_EQ(log.count("restart=0.0 total="), 1u);
  EXPECT_EQ(log.count("(resized in place)") + log.count("(in place refused"), 0u);
  EXPECT_TRUE(bench.capture.streams().empty());
  EXPECT_EQ(idle->refits, 1) << "refitPipelines refits every pipeline the capture feeds";
}

TEST(SessionCaptureRetarget, AForcedRestartOfAStreamNobodyWatchesSchedulesItsStop) {
  CaptureBench bench;
  LogCapture log;
  auto viewer = streaming(bench);
  viewer->viewerActive = false;
  queue(bench, {std::nullopt, "display wake", true, false, false});
  bench.scheduler.advance(1);
  EXPECT_EQ(bench.capture.streams().size(), 2u) << "restarted without a viewer";
  EXPECT_EQ(log.count("TavrelMac:surface stop in 5s — retarget with no viewer (display wake)"), 1u);
}

TEST(SessionCaptureRetarget, WithoutARefitViewersAreAskedForAKeyFrameAndTheStatusStays) {
  CaptureBench bench;
  LogCapture log;
  auto viewer = streaming(bench);
  auto idle = bench.client("phone-b");
  idle->viewerActive = false;
  bench.onMain([&] { bench.service->statusDetail.set("before"); });
  bench.neighbours.journal->clear();
  queue(bench, {std::nullopt, "wake", true, false, false});
  bench.scheduler.advance(2);
  EXPECT_EQ(viewer->refits, 0);
  EXPECT_EQ(bench.neighbours.journal->matching("pipeline.handle " + viewer->id.shortID() + " requestKeyframe").size(),
            1u);
  EXPECT_TRUE(bench.neighbours.journal->matching("pipeline.handle " + idle->id.shortID() + " requestKeyframe").empty());
  EXPECT_EQ(bench.service->statusDetail.get(), std::optional<std::string>("before"));
}

TEST(SessionCaptureRetarget, AStartOvertakenByAStopLeavesTheStreamToItAndArmsTheRetry) {
  CaptureBench bench;
  LogCapture log;
  streaming(bench);
  bench.capture.setAnswer(SimScreenCapture::Call::start, {.delay = 1.0});
  queue(bench, {std::nullopt, "display wake", true, false, false});
  bench.scheduler.advance(0.5);
  bench.onMain([&] { bench.service->surface->stop(); });
  bench.scheduler.advance(2);
  EXPECT_EQ(log.count("TavrelMac:capture retarget (display wake) overtaken by a stop or a newer start — leaving the "
                      "pin and the stream to it"),
            1u);
  EXPECT_GE(log.count("— retarget overtaken (display wake)"), 1u) << "the restart retry is armed";
  EXPECT_EQ(log.count("TavrelMac:capture retarget done (display wake) id=1 "), 1u);
  EXPECT_EQ(log.count("restart=0.0"), 1u);
  EXPECT_EQ(bench.manager().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(CaptureBench::kMain));
}

TEST(SessionCaptureRetarget, EveryRunReleasesTheHoldsTheDisplayChangeTook) {
  struct Case {
    const char* name;
    bool noDisplay;
    bool viewer;
  };
  for (const Case c : {Case{"paused", false, false}, Case{"restarted", false, true}, Case{"abandoned", true, true}}) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto client = bench.client("phone-a", c.viewer);
    if (c.viewer) {
      ASSERT_TRUE(bench.startPinned(client->id)->has_value());
    }
    bench.onMain([&] {
      bench.manager().holdStreamForFit(client->id, "fit");
      bench.service->surface->holdFrames();
      if (c.noDisplay) bench.displays.setDisplays({});
    });
    queue(bench, {std::nullopt, "focus window", true, true, false});
    bench.scheduler.advance(2);
    const ClientSession* const session = bench.service->findClientSession(client->id);
    EXPECT_FALSE(session && session->holdsStreamForFit()) << c.name;
    EXPECT_EQ(log.count("fitscreen stream hold released — capture retargeted"), 1u) << c.name;
    EXPECT_EQ(bench.neighbours.displayFade->fadeIns, 1) << c.name;
    std::lock_guard lock(bench.service->surface->frameLock);
    EXPECT_FALSE(bench.service->surface->holdingFrames) << c.name;
  }
}

TEST(SessionCaptureRetarget, NoDisplayAbandonsTheRunAndArmsTheRetry) {
  CaptureBench bench;
  LogCapture log;
  streaming(bench);
  bench.displays.setDisplays({});
  queue(bench, {std::nullopt, "display parameters", true, true, false});
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:capture retarget abandoned (display parameters) — no display resolved"), 1u);
  EXPECT_EQ(bench.service->statusDetail.get(), std::optional<std::string>("No display after display parameters"));
  EXPECT_EQ(log.count("capture retarget done"), 0u);
}

TEST(SessionCaptureRetarget, AStaleSizeIsOneWholePointOrAHundredthOfScale) {
  struct Case {
    double width;
    double scale;
    bool stale;
  };
  for (const Case c : {Case{1440.9, 2, false}, Case{1441, 2, true}, Case{1440, 1.99, true}, Case{1440, 1.995, false}}) {
    CaptureBench bench;
    LogCapture log;
    streaming(bench);
    bench.displays.update(CaptureBench::kMain, [&](DisplayRecord& r) {
      r.frame.width = c.width;
      r.scale = c.scale;
    });
    bench.onMain([&] { bench.manager().checkCaptureSize("a capture start"); });
    EXPECT_EQ(log.count("(after a capture start) — resizing it in place"), c.stale ? 1u : 0u) << c.width << c.scale;
    EXPECT_EQ(log.count("capture retarget queued (capture at a stale size)"), c.stale ? 1u : 0u) << c.width << c.scale;
    bench.scheduler.advance(2);
  }
}

TEST(SessionCaptureRetarget, AStaleSizeFoundDuringAChangeIsOnlyLogged) {
  CaptureBench bench;
  LogCapture log;
  streaming(bench);
  bench.displays.update(CaptureBench::kMain, [](DisplayRecord& r) { r.frame.width = 1600; });
  bench.neighbours.fit->entering = true;
  bench.onMain([&] { bench.manager().checkCaptureSize("a capture start"); });
  EXPECT_EQ(log.count("TavrelMac:capture running at 1440×900 pt @2x on display=1, which is 1600×900 pt @2x now (after a "
                      "capture start) — left to the display change in hand"),
            1u);
  EXPECT_FALSE(bench.manager().pendingCaptureRetarget().has_value());
}

}  // namespace
}  // namespace tavrel

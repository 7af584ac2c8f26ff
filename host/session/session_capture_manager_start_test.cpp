#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

TEST(SessionCaptureStart, AStartHeldByADisplayChangeReturnsQuietlyWithoutAStream) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  bench.onMain([&] { bench.manager().setCaptureSuspendedForDisplayChange(true); });

  const auto result = bench.startPinned(viewer->id);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << "no error for a start a display change owns";
  EXPECT_TRUE(bench.capture.streams().empty());
  EXPECT_EQ(log.count("TavrelMac:capture start held — a display change owns the stream"), 1u);
  EXPECT_FALSE(bench.service->statusDetail.get().value_or("").starts_with("Screen capture failed"));
}

TEST(SessionCaptureStart, AStartWaitsWhileAnAddedDisplaySettlesThenGoesOn) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  bench.onMain([&] { bench.service->addedDisplayChangeRunning = true; });
  auto slot = std::make_shared<std::optional<CaptureStartResult>>();
  bench.onMain([&] {
    bench.manager().startPinnedCapture(viewer->id).start(bench.scheduler, [slot](auto r) { *slot = r; });
  });
  bench.scheduler.advance(1.0);
  EXPECT_FALSE(slot->has_value()) << "still waiting";
  EXPECT_EQ(log.count("capture start held — an added display is still settling"), 1u);
  bench.onMain([&] { bench.service->addedDisplayChangeRunning = false; });
  bench.scheduler.advance(0.2);
  ASSERT_TRUE(slot->has_value());
  EXPECT_TRUE(slot->value().has_value());
  EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
}

// The manager outlives the session it served (its maker keeps it): its hold on the session ends
// with the session, so that what it is asked then, and the stop it had pending, touch nothing.
TEST(SessionCaptureStart, OnceTheSessionIsGoneTheManagerAndItsPendingStopDoNothing) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(viewer->id)->has_value());
  bench.onMain([&] { bench.manager().scheduleSurfaceStop(bench.service->pinnedCapture, "the session ends"); });
  ASSERT_EQ(log.count("surface stop in"), 1u);
  bench.onMain([&] { ASSERT_FALSE(bench.manager().currentDisplayList().empty()); });

  bench.onMain([&] { bench.service.reset(); });
  bench.onMain([&] {
    EXPECT_TRUE(bench.manager().currentDisplayList().empty());
    EXPECT_TRUE(bench.manager().macDisplays(std::nullopt).empty());
    bench.manager().sendDisplayListIfChanged();
    bench.manager().updateViewerActivity();
  });
  bench.scheduler.advance(2 * SessionCaptureManager::kLingerSeconds);
  EXPECT_EQ(log.count("surface linger over"), 0u);
  EXPECT_EQ(log.count("surface stopped after linger"), 0u);
}

TEST(SessionCaptureStart, TheLingerKeepsItsFirstReasonAndAReturningViewerKeepsTheStream) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(viewer->id)->has_value());
  auto& surface = bench.pinnedSurface().surface();
  ASSERT_TRUE(surface.isStreaming());

  viewer->viewerActive = false;
  bench.onMain([&] {
    bench.manager().updateViewerActivity();
    bench.manager().scheduleSurfaceStop(bench.service->pinnedCapture, "a second reason");
  });
  EXPECT_EQ(log.count("TavrelMac:surface stop in 5s — all viewers backgrounded"), 1u);
  EXPECT_EQ(log.count("a second reason"), 0u) << "the first reason stands";
  EXPECT_EQ(bench.service->statusDetail.get(), "All viewers in background — capture paused");

  bench.scheduler.advance(4.0);
  viewer->viewerActive = true;
  bench.scheduler.advance(1.5);
  EXPECT_EQ(log.count("TavrelMac:surface linger over — a viewer came back, capture kept"), 1u);
  EXPECT_TRUE(surface.isStreaming());

  viewer->viewerActive = false;
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  bench.scheduler.advance(5.0);
  EXPECT_EQ(log.count("TavrelMac:surface stopped after linger — all viewers backgrounded"), 1u);
  EXPECT_FALSE(surface.isStreaming());
}

TEST(SessionCaptureStart, AStartForADeviceThatLeftStopsSoonAndOneForAConnectedDeviceDoesNot) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto staying = bench.client("phone-a", /*activeViewer=*/false);
  ASSERT_TRUE(bench.startPinned(staying->id)->has_value());
  EXPECT_EQ(log.count("started with nobody left to watch"), 0u);

  auto leaving = bench.client("phone-b", /*activeViewer=*/false);
  const auto gone = leaving->id;
  bench.onMain([&] { bench.service->removeClient(gone); });
  bench.onMain([&] { bench.pinnedSurface().stop(); });
  ASSERT_TRUE(bench.startPinned(gone)->has_value());
  EXPECT_EQ(log.count("TavrelMac:capture started with nobody left to watch — stopping it soon"), 1u);
  EXPECT_EQ(log.count("surface stop in 5s — started for a device that left"), 1u);
  bench.scheduler.advance(5.0);
  EXPECT_FALSE(bench.pinnedSurface().surface().isStreaming());
}

TEST(SessionCaptureStart, AnIdleDisplayCaptureIsRetiredAtOnceAndTheIdleSharedOneIsLeftAlone) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  std::shared_ptr<HostCapturePort> side;
  bench.onMain([&] {
    side = bench.manager().makeSideCapture(CaptureBench::kSide, "a test");
    bench.manager().scheduleSurfaceStop(side, "nobody");
    bench.manager().scheduleSurfaceStop(bench.service->pinnedCapture, "nobody");
  });
  EXPECT_EQ(log.count("TavrelMac:capture of display 2 made — a test"), 1u);
  EXPECT_EQ(log.count("TavrelMac:capture of display 2 dropped — nobody shows it"), 1u);
  EXPECT_TRUE(bench.manager().sideCaptures().empty());
  EXPECT_EQ(log.count("surface stop in"), 0u);
}

TEST(SessionCaptureStart, ADisplayCaptureWhoseViewerLeftDuringTheWaitIsNotStarted) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto first = bench.client("phone-a");
  auto second = bench.client("phone-b");
  bench.onMain([&] { EXPECT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, second->id)); });
  auto side = bench.manager().sideCaptures().at(CaptureBench::kSide);
  // The move starts the capture once the display is free: the display change owns it now.
  bench.onMain([&] { bench.manager().setCaptureSuspendedForDisplayChange(true); });
  bench.onMain([&] { side->surface->stop(); });
  const auto streamsBefore = bench.capture.streams().size();
  auto slot = std::make_shared<std::optional<CaptureStartResult>>();
  bench.onMain([&] {
    bench.manager().startCaptureAfterWait(side).start(bench.scheduler, [slot](auto r) { *slot = r; });
  });
  EXPECT_EQ(log.count("TavrelMac:capture start held (display 2) — a display change owns the stream"), 1u);
  second->viewerActive = false;
  second->streamingActive = false;
  bench.onMain([&] { bench.manager().setCaptureSuspendedForDisplayChange(false); });
  bench.scheduler.advance(0.2);
  ASSERT_TRUE(slot->has_value());
  EXPECT_TRUE(slot->value().has_value());
  EXPECT_EQ(log.count("TavrelMac:capture (display 2) not started — nobody wants it after the wait"), 1u);
  EXPECT_EQ(bench.capture.streams().size(), streamsBefore);
  (void)first;
}

TEST(SessionCaptureStart, AWarmStartOnlyLogsItsFailureAndAMovedClientsFailedStartArmsARetry) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto early = bench.client("phone-a");
  bench.neighbours.permissions->screenRecording = false;
  bench.onMain([&] { spawn(bench.scheduler, bench.manager().warmStartCapture(early->id)); });
  EXPECT_EQ(log.count("TavrelMac:client=" + early->id.shortID() + " capture warm start failed — Screen recording is off"),
            1u);
  EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient"), 0u);
  EXPECT_TRUE(bench.capture.streams().empty());

  bench.neighbours.permissions->screenRecording = true;
  auto other = bench.client("phone-b");
  bench.capture.setAnswer(SimScreenCapture::Call::start, {.error = CaptureError{"test", 1, "the display is busy"}});
  bench.onMain([&] { EXPECT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, other->id)); });
  bench.scheduler.advance(0.1);
  EXPECT_EQ(log.count("TavrelMac:capture start failed (display 2) (a device moved onto it) — the display is busy"), 1u);
  EXPECT_EQ(log.count("capture restart retry in 0.5s (attempt 1/6) — start failed (a device moved onto it)"), 1u);
}

}  // namespace
}  // namespace tavrel

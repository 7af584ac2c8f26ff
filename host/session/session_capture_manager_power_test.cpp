#include <gtest/gtest.h>

#include "core/models/tavrel_user_facing_error.h"
#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

TEST(SessionCapturePower, SleepTellsTheDevicesStopsEveryCaptureAndTakesTheCurtainDown) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto a = bench.client("phone-a");
  auto b = bench.client("phone-b");
  bench.onMain([&] { ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, b->id)); });
  ASSERT_TRUE(bench.startPinned(a->id)->has_value());
  auto side = bench.manager().sideCaptures().at(CaptureBench::kSide);

  bench.onMain([&] { bench.manager().handleWillSleep(); });
  EXPECT_EQ(log.count("TavrelMac:power willSleep — telling 2 device(s) and ending their sessions"), 1u);
  const std::string told = " " + std::string(TavrelUserFacingError::macWentToSleep);
  EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient " + a->id.shortID() + told), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("p2p.stopClient " + b->id.shortID() + told), 1u);
  EXPECT_FALSE(side->surface->startState().streaming);
  EXPECT_EQ(log.count("TavrelMac:surface willSleep — pausing SCK (peers=2)"), 1u);
  EXPECT_FALSE(bench.pinnedSurface().surface().isStreaming());
  EXPECT_EQ(bench.neighbours.journal->count("curtain.hide"), 1u);
  EXPECT_TRUE(bench.manager().isGoingToSleep());

  // A retry armed while going to sleep is not armed.
  bench.onMain([&] { bench.manager().scheduleCaptureRestartRetry(bench.service->pinnedCapture, "late"); });
  EXPECT_EQ(log.count("TavrelMac:capture restart retry not armed — the Mac is going to sleep (late)"), 1u);
}

TEST(SessionCapturePower, SleepWithNobodyWatchingLeavesTheSharedCaptureAlone) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto idle = bench.client("phone-a", /*activeViewer=*/false);
  ASSERT_TRUE(bench.startPinned(idle->id)->has_value());
  bench.onMain([&] { bench.service->setPeerAuthorized(idle->id, false); });
  bench.onMain([&] { bench.manager().handleWillSleep(); });
  EXPECT_EQ(log.count("telling"), 0u);
  EXPECT_EQ(log.count("pausing SCK"), 0u);
  EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
  EXPECT_EQ(bench.neighbours.journal->count("curtain.hide"), 0u);
}

TEST(SessionCapturePower, TheGuardWakesTheHostWhenTheMacNeverSleptAndWaitsWhileItDid) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.onMain([&] { bench.manager().handleWillSleep(); });
  // The machine slept for an hour: the wall clock ran ahead of the uptime.
  bench.scheduler.suspendMachine(3600);
  bench.scheduler.advance(60);
  EXPECT_TRUE(bench.manager().isGoingToSleep());
  EXPECT_EQ(log.count("never slept"), 0u);

  // A second notice: the first guard no longer acts.
  bench.onMain([&] { bench.manager().handleWillSleep(); });
  bench.scheduler.advance(60);
  EXPECT_EQ(log.count("TavrelMac:power willSleep 60 s ago and the Mac never slept — waking as didWake would"), 1u);
  EXPECT_FALSE(bench.manager().isGoingToSleep());
  EXPECT_FALSE(bench.manager().willSleepAt().has_value());
  bench.scheduler.advance(120);
  EXPECT_EQ(log.count("never slept"), 1u);
}

TEST(SessionCapturePower, ARetryDueWhileGoingToSleepIsOwedToTheWake) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto staying = bench.client("phone-a", /*activeViewer=*/false);
  auto leaving = bench.client("phone-b", /*activeViewer=*/false);
  bench.onMain([&] {
    bench.manager().handlePipelineFailure(staying->id, "start", CaptureFailure{
                                                                   CaptureFailureKind::notRunning, "x"});
    bench.manager().handlePipelineFailure(leaving->id, "start", CaptureFailure{
                                                                   CaptureFailureKind::notRunning, "x"});
    bench.manager().handleWillSleep();
  });
  bench.scheduler.advance(0.5);
  EXPECT_EQ(log.count("capture retry came due as the Mac sleeps — owed to the wake"), 2u);
  EXPECT_EQ(staying->routeReadyCalls, 0);
  bench.onMain([&] { bench.service->removeClient(leaving->id); });

  bench.onMain([&] { bench.manager().handleDidWake(); });
  EXPECT_EQ(log.count("TavrelMac:surface didWake — all viewers inactive; leave SCK stopped"), 1u);
  EXPECT_EQ(log.count("TavrelMac:client=" + staying->id.shortID() + " capture start owed to the wake — starting it"),
            1u);
  EXPECT_EQ(log.count("capture start owed to the wake"), 1u) << "the client that left gets nothing";
  EXPECT_EQ(staying->routeReadyCalls, 1);
  EXPECT_TRUE(bench.manager().startsOwedToWake().empty());
}

TEST(SessionCapturePower, TheWakeRestartsCaptureForAViewerStillThere) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(viewer->id)->has_value());
  bench.onMain([&] { bench.manager().handleWillSleep(); });
  ASSERT_FALSE(bench.pinnedSurface().surface().isStreaming());
  bench.onMain([&] { bench.manager().handleDidWake(); });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:surface didWake — restarting SCK (peers=1)"), 1u);
  EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
}

TEST(SessionCapturePower, TheScreensSleepingTwiceChangeNothingTheSecondTimeAndTheirWakeRestartsADownCapture) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto viewer = bench.client("phone-a");
  bench.onMain([&] {
    bench.manager().displaySleepChanged(true);
    bench.manager().displaySleepChanged(true);
  });
  EXPECT_EQ(log.count("TavrelMac:power display asleep"), 1u);
  int states = 0;
  for (const auto& sent : bench.neighbours.p2p->sent) states += sent.message.is<msg::HostDisplayState>() ? 1 : 0;
  EXPECT_EQ(states, 1);

  bench.onMain([&] { bench.manager().displaySleepChanged(false); });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:surface display wake — SCK is down, restarting"), 1u);
  EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
  (void)viewer;
}

}  // namespace
}  // namespace tavrel

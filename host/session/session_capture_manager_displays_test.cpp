#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

void changed(CaptureBench& bench) {
  bench.onMain([&] { bench.manager().handleDisplayParametersChanged(); });
}

TEST(SessionCaptureDisplayChanges, ChangesHeldWhileFillTheScreenEntersRunAgainExactlyOnce) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.neighbours.fit->entering = true;
  changed(bench);
  changed(bench);
  EXPECT_EQ(log.count("TavrelMac:display parameters changed — held, fit screen still settling"), 2u);
  EXPECT_TRUE(bench.manager().isDisplayParametersChangeHeld());

  bench.neighbours.fit->entering = false;
  bench.onMain([&] {
    bench.manager().rerunHeldDisplayChange();
    bench.manager().rerunHeldDisplayChange();
  });
  EXPECT_EQ(log.count("TavrelMac:display parameters — re-running the change held during a retarget"), 1u);
  EXPECT_FALSE(bench.manager().isDisplayParametersChangeHeld());
  EXPECT_EQ(log.count("no-op for id=1 1440×900 @2x, not retargeting"), 1u);
}

TEST(SessionCaptureDisplayChanges, ANoOpNeedsTheSameDisplaysInTheSameOrder) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  changed(bench);
  EXPECT_EQ(log.count("TavrelMac:display parameters changed — no-op for id=1 1440×900 @2x, not retargeting"), 1u);
  EXPECT_FALSE(bench.manager().pendingCaptureRetarget().has_value());

  // The same displays listed the other way round.
  bench.displays.setDisplays({CaptureBench::sideRecord(), CaptureBench::mainRecord()});
  changed(bench);
  EXPECT_EQ(log.count("TavrelMac:display set changed — list republished, capture untouched (id=1, 2 display(s))"),
            1u);
  EXPECT_EQ(bench.manager().lastKnownOnlineDisplayIDs(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(log.count("capture retarget queued"), 0u);

  // The pinned display itself changed: a retarget with a restart and a refit.
  bench.displays.setScale(CaptureBench::kMain, 1);
  changed(bench);
  EXPECT_EQ(log.count("TavrelMac:display parameters changed → id=1 1440×900 @1x"), 1u);
  EXPECT_EQ(log.count("capture retarget queued (display parameters) id=1"), 1u);
}

TEST(SessionCaptureDisplayChanges, ADisplayThatChangesShapeRestartsItsCaptureAndOneThatOnlyMovesIsLeftAlone) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.client("phone-a");
  auto watching = bench.client("phone-b");
  auto idle = bench.client("phone-c");
  bench.onMain([&] {
    ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, watching->id));
    ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, idle->id));
  });
  idle->viewerActive = false;
  const int idleRefits = idle->refits;
  const int watchingRefits = watching->refits;

  bench.displays.update(CaptureBench::kSide, [](DisplayRecord& r) { r.frame.x = 0; r.frame.y = 900; });
  changed(bench);
  EXPECT_EQ(log.count("its display changed shape"), 0u);
  EXPECT_EQ(idle->refits, idleRefits);

  bench.neighbours.p2p->sent.clear();
  bench.displays.update(CaptureBench::kSide, [](DisplayRecord& r) { r.frame.width = 2560; r.frame.height = 1440; });
  changed(bench);
  bench.scheduler.advance(0.5);
  EXPECT_EQ(log.count("TavrelMac:capture restart (display 2) — its display changed shape"), 1u);
  EXPECT_GT(idle->refits, idleRefits) << "an inactive viewer is told at once";
  EXPECT_GT(watching->refits, watchingRefits) << "the active one after the restart";
  const auto side = bench.manager().sideCaptures().at(CaptureBench::kSide);
  ASSERT_TRUE(side->displayInfo.has_value());
  EXPECT_EQ(side->displayInfo->boundsWidth, 2560);
  int infos = 0;
  for (const auto& sent : bench.neighbours.p2p->sent) {
    if (sent.client == idle->id && sent.message.is<msg::DisplayInfo>()) ++infos;
  }
  EXPECT_GE(infos, 1);
}

TEST(SessionCaptureDisplayChanges, ADeviceOnADisplayThatGoesAwayMovesToTheSharedCaptureAndBackWhenItReturns) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.client("phone-a");
  auto moved = bench.client("phone-b");
  bench.onMain([&] { ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, moved->id)); });
  auto chosenDisplay = [&](HostClientID id) -> std::optional<std::uint32_t> {
    const ClientSession* const session = bench.service->findClientSession(id);
    return session ? session->chosenDisplay() : std::nullopt;
  };
  auto side = bench.manager().sideCaptures().at(CaptureBench::kSide);
  bench.onMain([&] {
    bench.manager().openDesk(DeskOpenRequest{1, CaptureBench::kSide, 1200, 800, 600, 400, 2.0, 0}, moved->id);
  });
  ASSERT_EQ(bench.manager().desks().size(), 1u);
  EXPECT_EQ(bench.manager().desks().begin()->second.capture, side) << "the desk shares the display's capture";

  bench.displays.remove(CaptureBench::kSide);
  changed(bench);
  EXPECT_EQ(log.count("desk=1 closed — That display is no longer on this computer."), 1u);
  EXPECT_EQ(log.count("its display 2 went away — now on the shared capture"), 1u);
  EXPECT_FALSE(bench.manager().clientSideCaptures().contains(moved->id));
  EXPECT_EQ(chosenDisplay(moved->id), CaptureBench::kSide);
  EXPECT_TRUE(bench.manager().sideCaptures().empty());
  EXPECT_TRUE(bench.manager().desks().empty());

  bench.displays.add(CaptureBench::sideRecord());
  changed(bench);
  ASSERT_TRUE(bench.manager().clientSideCaptures().contains(moved->id));
  EXPECT_EQ(bench.manager().clientSideCaptures().at(moved->id)->fixedDisplayID, CaptureBench::kSide);
  EXPECT_EQ(chosenDisplay(moved->id), std::nullopt);
  EXPECT_EQ(log.count("Mac Screen moved it to display 2 — now on display 2"), 2u);
}

TEST(SessionCaptureDisplayChanges, TheHeadlessDisplayGoesWhenARealDisplayComesAndStaysForPoolDisplays) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto& headless = *bench.neighbours.headlessDisplay;
  headless.displayID = 900;
  bench.neighbours.pool->members = {900, 901};
  bench.displays.setDisplays({SimDisplayRegistry::makeRecord(900, "Headless", {0, 0, 1280, 800}),
                              SimDisplayRegistry::makeRecord(901, "Pool", {1280, 0, 1280, 800})});
  bench.onMain([&] { bench.manager().updateHeadlessDisplay("display parameters changed"); });
  EXPECT_TRUE(headless.displayID.has_value());

  bench.displays.add(CaptureBench::mainRecord());
  bench.onMain([&] { bench.manager().updateHeadlessDisplay("display parameters changed"); });
  EXPECT_FALSE(headless.displayID.has_value());
  EXPECT_EQ(bench.neighbours.journal->count("headless.remove a display was connected (display parameters changed)"),
            1u);
}

TEST(SessionCaptureDisplayChanges, AHeadlessDisplayBuiltAfterHostingStoppedIsRemovedWithoutARetry) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.neighbours.headlessDisplay->needed = true;
  bench.onMain([&] {
    bench.manager().updateHeadlessDisplay("display parameters changed");
    bench.service->isRunning.set(false);
  });
  EXPECT_EQ(log.count("TavrelMac:no display online (display parameters changed) — building the headless display"),
            1u);
  EXPECT_EQ(bench.neighbours.journal->count("headless.remove hosting stopped while it was built"), 1u);
  EXPECT_FALSE(bench.manager().standInBuildInFlight());
  EXPECT_FALSE(bench.service->headlessRetryWork.get().has_value());
}

TEST(SessionCaptureDisplayChanges, AChangeWhileHostingIsOffStartsHostingOnlyWhenAStartIsOwed) {
  CaptureBench bench;
  LogCapture log;
  changed(bench);
  EXPECT_EQ(log.count("capture display handle cache invalidated"), 0u);
  EXPECT_EQ(log.count("a display came online"), 0u);
  bench.onMain([&] { bench.service->startOwedDisplay.set(true); });
  changed(bench);
  EXPECT_EQ(log.count("TavrelMac:a display came online — starting hosting"), 1u);
  EXPECT_FALSE(bench.service->startOwedDisplay.get());
}

}  // namespace
}  // namespace tavrel

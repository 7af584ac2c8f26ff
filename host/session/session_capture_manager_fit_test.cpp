#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;
using Park = FitScreenSession::ParkOutcome;
using ParkKind = FitScreenSession::ParkKind;

bool holding(CaptureBench& bench, HostClientID client) {
  const ClientSession* const session = bench.service->findClientSession(client);
  return session && session->holdsStreamForFit();
}

TEST(SessionCaptureFitHolds, EachHoldIsTimedOutOnlyByItsOwnToken) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a", false);
  bench.onMain([&] {
    bench.manager().holdStreamForFit(client->id, "fit asked");
    bench.manager().holdStreamForFit(client->id, "fit asked again");
  });
  EXPECT_EQ(log.count("stream held —"), 1u) << "a second hold neither logs nor takes a token";
  EXPECT_EQ(bench.manager().fitStreamHoldToken(client->id), std::optional<std::uint64_t>(1));

  // Released and taken again 3 s in: the first timeout (at 4 s) finds a newer token.
  bench.scheduler.advance(3);
  bench.onMain([&] {
    bench.manager().releaseFitStreamHold(client->id, "fit turned off");
    bench.manager().holdStreamForFit(client->id, "fit asked");
  });
  bench.scheduler.advance(1.5);
  EXPECT_TRUE(holding(bench, client->id));
  EXPECT_EQ(log.count("TIMED OUT"), 0u);
  bench.scheduler.advance(2.6);
  EXPECT_FALSE(holding(bench, client->id));
  EXPECT_EQ(log.count("TavrelMac:client=" + client->id.shortID() +
                      " fitscreen stream hold TIMED OUT after 4.0s — starting anyway"),
            1u);
  EXPECT_EQ(log.count("fitscreen stream hold released — timed out"), 1u);
  EXPECT_EQ(client->routeReadyCalls, 2) << "each release starts the client's video";
}

TEST(SessionCaptureFitHolds, AHoldReleasedInTimeLeavesTheTimeoutNothingToDo) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a", false);
  bench.onMain([&] { bench.manager().holdStreamForFit(client->id, "fit asked"); });
  bench.scheduler.advance(1);
  bench.onMain([&] {
    bench.manager().releaseFitStreamHold(client->id, "fit turned off");
    bench.manager().releaseFitStreamHold(client->id, "fit turned off");
  });
  bench.scheduler.advance(10);
  EXPECT_EQ(log.count("fitscreen stream hold released"), 1u);
  EXPECT_EQ(log.count("TIMED OUT"), 0u);
}

TEST(SessionCaptureFitEnter, TheReuseCheckUsesEvenSizesAndPicksSuspendOrFrameHold) {
  struct Case {
    double width, height;
    bool reuse;
    double evenWidth, evenHeight;
    const char* reason;
    bool inPlace;
  };
  for (const Case c : {Case{1001, 2001, false, 1002, 2002, "focus window", false},
                       Case{1, 1, true, 2, 2, "focus window resized", true}}) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto client = bench.client("phone-a");
    ASSERT_TRUE(bench.startPinned(client->id)->has_value());
    auto& fit = *bench.neighbours.fit;
    fit.belongs = c.reuse;
    fit.enterResult = 900u;
    std::optional<HostSessionService::PendingCaptureRetarget> queued;
    bool framesHeldDuringEnter = false;
    std::vector<std::pair<int, int>> preparedBeforeEnter;
    fit.onEnter = [&] {
      std::lock_guard lock(bench.service->surface->frameLock);
      framesHeldDuringEnter = bench.service->surface->holdingFrames;
      preparedBeforeEnter = client->preparedFor;
    };
    bench.onMain([&] {
      bench.manager().noteFitEnterStarted(client->id);
      bench.manager().holdStreamForFit(client->id, "fit asked");
      auto handle = bench.manager().enterFitScreen(client->id, c.width, c.height, 0).start(bench.scheduler);
      (void)handle;
    });
    bench.scheduler.runUntilIdle();
    ASSERT_EQ(fit.askedBelongs.size(), 1u);
    EXPECT_EQ(fit.askedBelongs[0], (VirtualDisplayShape{Size{c.evenWidth / 2, c.evenHeight / 2},
                                                                   static_cast<std::uint32_t>(c.evenWidth),
                                                                   static_cast<std::uint32_t>(c.evenHeight)}));
    EXPECT_EQ(log.count("TavrelMac:capture suspended for fill the screen enter"), c.reuse ? 0u : 1u);
    EXPECT_EQ(framesHeldDuringEnter, c.reuse);
    // The client's encoder for the new shape was asked for before the display was made.
    const std::pair<int, int> even{static_cast<int>(c.evenWidth), static_cast<int>(c.evenHeight)};
    EXPECT_EQ(preparedBeforeEnter, (std::vector<std::pair<int, int>>{even}));
    EXPECT_EQ(log.count(std::string("capture retarget queued (") + c.reason + ") id=900"), 1u);
    EXPECT_EQ(bench.sentTo<msg::FitScreenState>(client->id).back(), (msg::FitScreenState{true, ""}));
    EXPECT_TRUE(bench.manager().fitEntersInFlight().empty());
    EXPECT_EQ(bench.neighbours.fitScreenNotice->shown.size(), 1u);
    bench.neighbours.fit->entering = false;
    bench.scheduler.advance(2);
    EXPECT_EQ(log.count(std::string("capture retarget done (") + c.reason + ")"), 1u);
    EXPECT_FALSE(holding(bench, client->id)) << "the retarget ends the hold";
    EXPECT_EQ(log.count("(resized in place)") + log.count("(in place refused"), c.inPlace ? 1u : 0u);
  }
}

TEST(SessionCaptureFitEnter, ARefusedEnterTellsTheClientAndStartsItsVideo) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(client->id)->has_value());
  bench.neighbours.fit->enterResult = std::unexpected(std::string("This Mac couldn’t make that shape."));
  bench.onMain([&] {
    bench.manager().holdStreamForFit(client->id, "fit asked");
    auto handle = bench.manager().enterFitScreen(client->id, 1170, 2532, 0).start(bench.scheduler);
    (void)handle;
  });
  bench.scheduler.advance(1);
  EXPECT_EQ(bench.sentTo<msg::FitScreenState>(client->id).back(),
            (msg::FitScreenState{false, "This Mac couldn’t make that shape."}));
  EXPECT_EQ(log.count("fitscreen stream hold released — fit refused"), 1u);
  EXPECT_FALSE(bench.manager().captureSuspendedForDisplayChange()) << "capture comes back";
  EXPECT_GE(bench.neighbours.displayFade->fadeIns, 1);
  EXPECT_TRUE(bench.pinnedSurface().surface().isStreaming());
}

TEST(SessionCaptureFitLeave, TheThreeParkOutcomes) {
  struct Case {
    Park outcome;
    bool retarget;
    bool released;
  };
  for (const Case c : {Case{{ParkKind::parked, 900}, true, false}, Case{{ParkKind::ended, 0}, false, false},
                       Case{{ParkKind::nothingParked, 0}, false, true}}) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto client = bench.client("phone-a");
    bench.neighbours.fit->parkOutcome = c.outcome;
    bench.onMain([&] {
      bench.service->surface->holdFrames();
      auto handle = bench.manager().leaveFitScreen(client->id, 0).start(bench.scheduler);
      (void)handle;
    });
    bench.scheduler.runUntilIdle();
    const auto name = static_cast<int>(c.outcome.kind);
    EXPECT_EQ(log.count("capture retarget queued (focus window parked) id=900"), c.retarget ? 1u : 0u) << name;
    EXPECT_EQ(log.count("ended the display instead of parking it"), c.outcome.kind == ParkKind::ended ? 1u : 0u)
        << name;
    // Parked: the retarget's release; nothing parked: the leave's own; ended: left to onEnded.
    const bool released = c.released || c.retarget;
    EXPECT_EQ(bench.neighbours.displayFade->fadeIns, released ? 1 : 0) << name;
    std::lock_guard lock(bench.service->surface->frameLock);
    EXPECT_EQ(bench.service->surface->holdingFrames, !released) << name;
  }
}

TEST(SessionCaptureFitEvents, ADisplacedClientIsToldWhoTookTheScreen) {
  for (const auto& names : std::vector<std::pair<std::string, std::string>>{{"  \n ", "Another device"},
                                                                          {" Bob's iPad\n", "Bob's iPad"}}) {
    const std::string& name = names.first;
    const std::string& expected = names.second;
    CaptureBench bench;
    bench.host();
    auto client = bench.client("phone-a");
    bench.onMain([&] { bench.manager().fitScreenDisplaced(client->id, name); });
    EXPECT_EQ(bench.sentTo<msg::FitScreenState>(client->id).back(),
              (msg::FitScreenState{false, expected +
                                              " is now using Fill the Screen on this computer. This computer can "
                                              "only take one device’s shape at a time."}));
  }
}

TEST(SessionCaptureFitEvents, WhenFillTheScreenEndsTheCaptureStaysOnADisplayChosenDuringTheFit) {
  CaptureBench bench;
  LogCapture log;
  bench.host(CaptureBench::kSide);
  auto client = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(client->id)->has_value());
  bench.onMain([&] { bench.manager().fitScreenEnded(client->id, CaptureBench::kMain, "done", 900); });
  EXPECT_EQ(log.count("TavrelMac:fitscreen ended (display 900) — the pinned capture stays on display 2, chosen during "
                      "the fit"),
            1u);
  EXPECT_EQ(log.count("capture retarget queued"), 0u);
  EXPECT_TRUE(bench.manager().lastKnownOnlineDisplayIDs().empty());
  EXPECT_EQ(bench.sentTo<msg::FitScreenState>(client->id).back(), (msg::FitScreenState{false, "done"}));

  // Showing the ended display itself: back to the previous pin.
  bench.onMain([&] { bench.manager().fitScreenEnded(client->id, CaptureBench::kMain, std::nullopt, 2); });
  EXPECT_EQ(log.count("capture retarget queued (focus window ended) id=1"), 1u);
}

TEST(SessionCaptureFitEvents, TheDisplacedPinIsRememberedOnlyOnce) {
  CaptureBench bench;
  bench.host();
  bench.neighbours.fit->builtDisplays = {900};
  bench.onMain([&] {
    bench.manager().setPinnedCaptureDisplayID(900u);
    bench.manager().rememberDisplacedPin();
    EXPECT_FALSE(bench.manager().displacedPinnedDisplayID().has_value()) << "a Fill the Screen display";
    bench.manager().setPinnedCaptureDisplayID(2u);
    bench.manager().rememberDisplacedPin();
    bench.manager().setPinnedCaptureDisplayID(1u);
    bench.manager().rememberDisplacedPin();
  });
  EXPECT_EQ(bench.manager().displacedPinnedDisplayID(), std::optional<std::uint32_t>(2));
}

TEST(SessionCaptureFitSettle, AWaitingViewerIsAnsweredOnceAddedDisplaysSettle) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto held = bench.client("phone-a");
  auto started = bench.client("phone-b");
  auto gone = bench.client("phone-c");
  bench.neighbours.fit->lingeringState = FitScreenSession::Lingering{false};
  bench.onMain([&] {
    bench.manager().holdStreamForFit(held->id, "an added display is still settling");
    for (auto viewer : {held->id, started->id, gone->id}) bench.manager().waitForAddedDisplays(viewer);
    bench.service->clients.mutate([&](auto& t) { t.erase(gone->id); });
  });
  std::vector<HostClientID> answered;
  bench.onMain([&] { answered = bench.manager().resumeAfterAddedDisplaysSettle(); });
  EXPECT_EQ(answered.size(), 2u);
  EXPECT_FALSE(holding(bench, held->id));
  EXPECT_EQ(held->routeReadyCalls, 1) << "the held viewer's video starts once the lingering display is answered";
  EXPECT_EQ(log.count("the lingering display's answer, its picture already started"), 1u);
  // Neither viewer fills the screen: each answer ends the (fake's ever-)lingering display.
  EXPECT_EQ(bench.neighbours.journal->count("fitScreen.endLinger a viewer connected that is not using it"), 2u);
  EXPECT_TRUE(bench.manager().viewersWaitingOnAddedDisplays().empty());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Fill the Screen on the host's own fit session over simulated virtual displays, driven as the
// client session layer drives it.
class FillTheScreenDeparture : public ::testing::Test {
 protected:
  void SetUp() override { bench.host(); }

  void fit(HostClientID client, bool on) {
    bench.onMain([&] {
      bench.service->handlers().handleFitScreenRequest(msg::FitScreenRequest{on, 1179, 2556, true}, client);
    });
    bench.scheduler.advance(2);
  }
  void leave(HostClientID client) {
    bench.neighbours.p2p->callbacks().onClientRemoved(client);
    bench.scheduler.advance(1);
  }
  bool exists(std::uint32_t display) const { return bench.displays.display(display).has_value(); }
  HostFitScreenSession& fitSession() { return *bench.neighbours.hostFit; }
  bool watchingForSomebodyHere() const { return bench.neighbours.localActivity->hasTap(); }

  testing::CaptureBench bench{testing::CaptureBench::Options{.hostFillTheScreen = true}};
  LogCapture log;
};

// The phone that filled the screen leaves without turning it off: its display lingers (logged,
// watched for the person here) and comes back to the same phone without display work.
TEST_F(FillTheScreenDeparture, ItsOnlyDevicesDisplayLingersAndIsAdoptedByThatPhoneOnReturn) {
  auto phone = bench.client("phone-a");
  fit(phone->id, true);
  const auto display = fitSession().activeDisplayID();
  ASSERT_TRUE(display.has_value()) << log.text();

  leave(phone->id);
  ASSERT_TRUE(fitSession().lingering().has_value()) << log.text();
  EXPECT_TRUE(exists(*display));
  EXPECT_EQ(log.count("fitscreen lingering display=" + std::to_string(*display)), 1u) << log.text();
  EXPECT_TRUE(watchingForSomebodyHere());

  auto back = bench.client("phone-a");
  fit(back->id, true);
  EXPECT_EQ(fitSession().activeOwner(), back->id) << log.text();
  EXPECT_EQ(fitSession().activeDisplayID(), display);
  EXPECT_EQ(log.count("fitscreen adopted the lingering display=" + std::to_string(*display)), 1u) << log.text();
  EXPECT_EQ(log.count("fitscreen entered display="), 1u) << "adopted, not rebuilt";
  EXPECT_EQ(bench.sentTo<msg::FitScreenState>(back->id).back(), (msg::FitScreenState{true, ""}));
}

// Whoever comes next decides what happens to a lingering display: the person at this computer
// and a viewer that does not fill the screen both end it, and the capture goes back.
TEST_F(FillTheScreenDeparture, ALingeringDisplayEndsWhenSomebodyUsesThisComputerOrAnotherViewerComes) {
  for (const bool somebodyHere : {true, false}) {
    SCOPED_TRACE(somebodyHere ? "somebody here" : "another viewer");
    auto phone = bench.client("phone-a");
    fit(phone->id, true);
    const auto display = fitSession().activeDisplayID();
    ASSERT_TRUE(display.has_value()) << log.text();
    leave(phone->id);
    ASSERT_TRUE(fitSession().lingering().has_value()) << log.text();

    if (somebodyHere) {
      bench.onMain([&] { bench.neighbours.localActivity->onLocalActivity(); });
    } else {
      auto viewer = bench.client("phone-b");
      bench.onMain([&] { EXPECT_TRUE(bench.manager().parkLingeringDisplayForViewer(viewer->id)); });
    }
    bench.scheduler.advance(2);
    EXPECT_FALSE(fitSession().holdsDisplay()) << log.text();
    EXPECT_FALSE(exists(*display));
    EXPECT_EQ(log.count(somebodyHere ? "fitscreen given back — somebody is using this Mac (lingering)"
                                     : "linger ended reason=a viewer connected that is not using it"),
              1u)
        << log.text();
    EXPECT_EQ(bench.manager().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(CaptureBench::kMain));
    log.clear();
  }
}

// With another device still connected nothing lingers: this desktop has no shape to park the
// display at, so it ends behind a fade and the capture goes back.
TEST_F(FillTheScreenDeparture, WithAnotherDeviceConnectedTheDisplayEnds) {
  auto phone = bench.client("phone-a");
  auto other = bench.client("phone-b");
  fit(phone->id, true);
  const auto display = fitSession().activeDisplayID();
  ASSERT_TRUE(display.has_value()) << log.text();
  leave(phone->id);
  EXPECT_FALSE(fitSession().holdsDisplay()) << log.text();
  EXPECT_FALSE(exists(*display));
  EXPECT_EQ(bench.neighbours.displayFade->fadeOuts.back(), "fill the screen exit — peer dropped");
  EXPECT_EQ(bench.manager().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(CaptureBench::kMain));
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include "host/session/client_requests_fixture.h"

namespace tavrel::testing {
namespace {

class FillScreenTest : public ClientRequestsTest {
 protected:
  void ask(HostClientID id, bool enabled, std::uint32_t width = 1170, std::uint32_t height = 2532,
           bool userInitiated = true) {
    onMain([&] { sessions->handleFitScreenRequest(msg::FitScreenRequest{enabled, width, height, userInitiated}, id); });
  }
  std::vector<msg::FitScreenState> answers(HostClientID id) const { return sentOnLAN<msg::FitScreenState>(id); }
  std::vector<std::string> capture(std::string_view what) {
    return journal().matching("capture." + std::string(what));
  }
  bool held(HostClientID id) const { return heldRequest(id).has_value(); }
  std::optional<HostSessionService::HeldFitScreenRequest> heldRequest(HostClientID id) const {
    const ClientSession* const session = service().findClientSession(id);
    return session ? session->fitRequestHeldForReshape() : std::nullopt;
  }
  HostSessionService& service() const { return *bench.service; }
};

TEST(FillScreenSize, EachSideFrom320To8192AndAtMost35651584PixelsInAll) {
  struct Case {
    std::uint32_t width, height;
    bool allowed;
  };
  const Case cases[] = {{320, 320, true},    {8192, 4352, true},  {4352, 8192, true}, {319, 1000, false},
                        {1000, 319, false},  {8193, 1000, false}, {1000, 8193, false}, {8192, 4353, false},
                        {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(ClientSessionHandlers::isFitScreenSizeAllowed(c.width, c.height), c.allowed);
  }
}

TEST_F(FillScreenTest, ASizeOutOfRangeIsRefusedWithItsPixels) {
  const HostClientID id = clearedClient();
  LogCapture log;
  ask(id, true, 8192, 4353);
  ASSERT_EQ(answers(id).size(), 1u);
  EXPECT_EQ(answers(id)[0], (msg::FitScreenState{false, "Fill the Screen can’t make this computer 8192 × 4353 pixels."}));
  EXPECT_EQ(log.count("client=" + id.shortID() + " fitscreen refused — 8192x4353 px is outside what it will build"), 1u);
  EXPECT_EQ(capture("releaseFitStreamHold"),
            (std::vector<std::string>{"capture.releaseFitStreamHold " + id.shortID() + " size out of range"}));
  EXPECT_TRUE(capture("enterFitScreen").empty());
}

TEST_F(FillScreenTest, AnAcceptedSizeStartsTheEnterAndAnswersNothingYet) {
  const HostClientID id = clearedClient();
  ask(id, true, 320, 320);
  EXPECT_EQ(capture("enterFitScreen"), (std::vector<std::string>{"capture.enterFitScreen " + id.shortID() + " 320x320"}));
  EXPECT_EQ(service().captureManagement().fitEntersInFlight(), (std::vector<HostClientID>{id}));
  EXPECT_TRUE(answers(id).empty()) << "the enter answers";
}

TEST_F(FillScreenTest, TheSameClientIsHeldWhileItsEnterStartsAnotherIsRefused) {
  const HostClientID first = clearedClient({.name = "Pocket"});
  const HostClientID second = clearedClient({.name = "Tablet"});
  ask(first, true, 1170, 2532);
  LogCapture log;
  ask(first, true, 1179, 2556);
  ask(second, true, 2048, 1536);

  EXPECT_TRUE(held(first));
  EXPECT_EQ(heldRequest(first), (HostSessionService::HeldFitScreenRequest{true, 1179, 2556, true}));
  EXPECT_TRUE(answers(first).empty());
  EXPECT_EQ(log.count("client=" + first.shortID() + " fitScreenRequest held — its own enter is still starting"), 1u);

  EXPECT_FALSE(held(second));
  EXPECT_EQ(answers(second), (std::vector<msg::FitScreenState>{{false, "This display change is already starting."}}));
  EXPECT_EQ(log.count("client=" + second.shortID() +
                      " fitscreen refused before any display work — This display change is already starting. (an "
                      "enter is handed off)"),
            1u);
  EXPECT_EQ(capture("enterFitScreen").size(), 1u);
}

TEST_F(FillScreenTest, RequestsAreHeldWhileAnEarlierChangeLands) {
  const HostClientID id = clearedClient();
  const HostClientID other = clearedClient();
  LogCapture log;
  // Its own reshape is entering.
  fit().entering = true;
  fit().reshapeOwnerID = id;
  ask(id, false);
  EXPECT_TRUE(held(id));
  EXPECT_EQ(log.count("client=" + id.shortID() +
                      " fitScreenRequest held — its own display change is still landing (enabled=0 1170x2532)"),
            1u);
  // Another client's enter: refused, not held.
  ask(other, true);
  EXPECT_FALSE(held(other));
  EXPECT_EQ(answers(other), (std::vector<msg::FitScreenState>{{false, "This display change is already starting."}}));
  // An added display still settling holds anybody's request.
  fit().entering = false;
  service().changingAddedDisplays = 1;
  ask(other, true, 2048, 1536);
  EXPECT_TRUE(held(other));
  EXPECT_EQ(log.count("fitScreenRequest held — an added display is still settling (enabled=1 2048x1536)"), 1u);
  EXPECT_TRUE(capture("enterFitScreen").empty());
}

TEST_F(FillScreenTest, AlreadyFilledOnTheCapturedDisplayAnswersActiveAndStartsNothing) {
  const HostClientID id = clearedClient();
  fit().owner = id;
  fit().activeDisplay = 42;
  fit().activeSize = {1170, 2532};
  bench.onMain([&] { service().captureManagement().setPinnedCaptureDisplayID(42); });
  LogCapture log;
  ask(id, true, 1169, 2531);  // rounded to the same even size
  EXPECT_EQ(answers(id), (std::vector<msg::FitScreenState>{{true, ""}}));
  EXPECT_EQ(log.count("fitscreen already 1169x2531 on display=42 — nothing to do"), 1u);
  EXPECT_TRUE(capture("enterFitScreen").empty());
  EXPECT_EQ(capture("releaseFitStreamHold"),
            (std::vector<std::string>{"capture.releaseFitStreamHold " + id.shortID() + " already fitted"}));
}

TEST_F(FillScreenTest, ALingeringDisplayIsAdoptedAndTheCaptureMovesToIt) {
  const HostClientID id = clearedClient({.device = "phone-1"});
  fit().adoptable = 77;
  ask(id, true);
  EXPECT_EQ(answers(id), (std::vector<msg::FitScreenState>{{true, ""}}));
  EXPECT_EQ(journal().count("fitScreen.adoptLingering " + id.shortID() + " phone-1 1170x2532"), 1u);
  EXPECT_EQ(capture("queueCaptureRetarget"), (std::vector<std::string>{"capture.queueCaptureRetarget focus window adopted"}));
  EXPECT_TRUE(capture("enterFitScreen").empty());
}

TEST_F(FillScreenTest, AfterALocalUseGiveBackOnlyTheUserAsksAgain) {
  const HostClientID id = clearedClient();
  bench.onMain([&] { service().fitSuspendedByLocalUse.set(true); });
  LogCapture log;
  ask(id, true, 1170, 2532, false);
  EXPECT_EQ(answers(id), (std::vector<msg::FitScreenState>{
                             {false, "Someone is using this computer. Tap Fill the Screen to ask for it again."}}));
  EXPECT_TRUE(service().fitSuspendedByLocalUse.get());
  EXPECT_TRUE(capture("enterFitScreen").empty());

  ask(id, true, 1170, 2532, true);
  EXPECT_FALSE(service().fitSuspendedByLocalUse.get());
  EXPECT_EQ(log.count("fitscreen local-use suspension cleared — asked for again"), 1u);
  EXPECT_EQ(capture("enterFitScreen").size(), 1u);
}

TEST_F(FillScreenTest, WithoutVirtualDisplaysItIsRefusedBeforeAnyDisplayWork) {
  const HostClientID id = clearedClient();
  bench.neighbours.displays->interfaceAvailable = false;
  ask(id, true);
  EXPECT_EQ(
      answers(id),
      (std::vector<msg::FitScreenState>{
          {false,
           "This computer’s X server can’t reshape its display (it needs RandR 1.5 and room to grow its screen)."}}));
  EXPECT_EQ(capture("releaseFitStreamHold"),
            (std::vector<std::string>{"capture.releaseFitStreamHold " + id.shortID() + " refused before any display work"}));
}

TEST_F(FillScreenTest, TurningItOffParksTheDisplayBehindAFade) {
  const HostClientID id = clearedClient();
  fit().owner = id;
  fit().parkable = true;
  ask(id, false);
  EXPECT_EQ(answers(id), (std::vector<msg::FitScreenState>{{false, ""}}));
  EXPECT_EQ(bench.neighbours.displayFade->fadeOuts, (std::vector<std::string>{"fill the screen leave — parking"}));
  EXPECT_EQ(capture("leaveFitScreen"), (std::vector<std::string>{"capture.leaveFitScreen " + id.shortID()}));
  EXPECT_EQ(capture("releaseFitStreamHold").front(), "capture.releaseFitStreamHold " + id.shortID() + " fit turned off");
}

TEST_F(FillScreenTest, TurningItOffWithNothingToReleaseAnswersInactiveAndRerunsAHeldChange) {
  const HostClientID id = clearedClient();
  bench.onMain([&] { bench.neighbours.capture->heldChange = true; });
  LogCapture log;
  ask(id, false);
  EXPECT_EQ(answers(id), (std::vector<msg::FitScreenState>{{false, ""}}));
  EXPECT_TRUE(bench.neighbours.displayFade->fadeOuts.empty()) << "nothing was active for it";
  EXPECT_EQ(capture("handleDisplayParametersChanged").size(), 1u);
  EXPECT_EQ(log.count("display parameters — re-running the change held during a retarget"), 1u);
}

TEST_F(FillScreenTest, TurningOffAnActiveDisplayThatEndsLeavesTheAnswerToItsEnd) {
  const HostClientID id = clearedClient();
  fit().owner = id;
  fit().exitEnds = true;
  ask(id, false);
  EXPECT_EQ(bench.neighbours.displayFade->fadeOuts, (std::vector<std::string>{"fill the screen exit"}));
  EXPECT_EQ(journal().count("fitScreen.exit " + id.shortID() + " client turned it off"), 1u);
  EXPECT_TRUE(answers(id).empty());
  EXPECT_EQ(bench.neighbours.displayFade->fadeIns, 0);
}

}  // namespace
}  // namespace tavrel::testing

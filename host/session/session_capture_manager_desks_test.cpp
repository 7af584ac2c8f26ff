#include <gtest/gtest.h>

#include <cmath>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

DeskOpenRequest deskRequest(std::uint16_t number, std::uint32_t display = CaptureBench::kSide) {
  return DeskOpenRequest{number, display, 1200, 800, 600, 400, 2.0, 0};
}

void requestDesk(CaptureBench& bench, HostClientID client, const DeskOpenRequest& request) {
  bench.onMain([&] { bench.manager().openDesk(request, client); });
}

const HostDesk* deskOf(CaptureBench& bench, HostClientID owner, std::uint16_t number) {
  return bench.manager().desk(owner, number);
}

TEST(SessionCaptureDesks, RefusalsAreAnsweredInTheirOrderAndChangeNothing) {
  struct Case {
    const char* name;
    DeskOpenRequest request;
    const char* reason;
  };
  const double nan = std::nan("");
  auto sized = [](std::int32_t w, double pw, double scale) { return DeskOpenRequest{4, 2, w, 800, pw, 400, scale, 0}; };
  const Case cases[] = {
      {"desk 0 before a bad size", DeskOpenRequest{0, 2, 0, 0, 0, 0, 0, 0}, "Desk 0 is this device's first desk."},
      {"native width 0", sized(0, 600, 2), "That window size can't be shown."},
      {"points 0.99", sized(1200, 0.99, 2), "That window size can't be shown."},
      {"scale 0.49", sized(1200, 600, 0.49), "That window size can't be shown."},
      {"scale 4.01", sized(1200, 600, 4.01), "That window size can't be shown."},
      {"scale not a number", sized(1200, 600, nan), "That window size can't be shown."},
      {"bad size before a missing display", DeskOpenRequest{4, 77, 0, 800, 600, 400, 2, 0},
       "That window size can't be shown."},
      {"display not on this Mac", DeskOpenRequest{4, 77, 1200, 800, 600, 400, 2, 0},
       "That display is no longer on this computer."},
  };
  for (const auto& c : cases) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto client = bench.client("phone-a");
    requestDesk(bench, client->id, c.request);
    const auto answers = bench.sentTo<msg::DeskState>(client->id);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].answer, (DeskStateAnswer{c.request.desk, false, c.request.displayID, c.reason})) << c.name;
    EXPECT_EQ(log.count(std::string("refused — ") + c.reason), 1u) << c.name;
    EXPECT_TRUE(bench.manager().desks().empty()) << c.name;
    EXPECT_TRUE(bench.manager().sideCaptures().empty()) << c.name;
  }
}

TEST(SessionCaptureDesks, TheBoundsOfScaleAndPointsAreAccepted) {
  CaptureBench bench;
  bench.host();
  auto client = bench.client("phone-a");
  requestDesk(bench, client->id, DeskOpenRequest{1, 2, 1, 1, 1.0, 1.0, 0.5, 0});
  requestDesk(bench, client->id, DeskOpenRequest{2, 2, 1, 1, 1.0, 1.0, 4.0, 7});
  EXPECT_EQ(bench.manager().desks().size(), 2u);
}

TEST(SessionCaptureDesks, ADeskGetsItsPipelineCapsAndAnswer) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  bench.name(client->id, "Anna's phone");
  bench.neighbours.journal->clear();
  requestDesk(bench, client->id, DeskOpenRequest{3, 2, 1200, 800, 600, 400, 2.0, 7});
  const auto* desk = deskOf(bench, client->id, 3);
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ(log.count("TavrelMac:client=" + client->id.shortID() + " desk=3 opened on display 2 — 600×400 pt @2.0x, "
                      "mode 7 (desks=1)"),
            1u);
  EXPECT_EQ(bench.sentTo<msg::DeskState>(client->id).back().answer, (DeskStateAnswer{3, true, 2, ""}));
  auto pipeline = bench.neighbours.counting.at(desk->pipelineID);
  EXPECT_EQ(pipeline->routeReadyCalls, 1);
  EXPECT_EQ(bench.neighbours.journal->count("pipeline.handle " + desk->pipelineID.shortID() + " clientCaps"), 1u);
  ASSERT_EQ(bench.neighbours.deskPipelines.size(), 1u);
  EXPECT_EQ(bench.neighbours.deskPipelines[0].owner, client->id);
  EXPECT_TRUE(bench.neighbours.deskPipelines[0].overP2P);
  ASSERT_TRUE(bench.manager().sideCaptures().contains(2));
  EXPECT_EQ(desk->capture, bench.manager().sideCaptures().at(2));
  EXPECT_EQ(bench.service->displayInfo(desk->pipelineID)->displayID, 2u) << "the desk sees its own display";
  EXPECT_EQ(bench.service->deskPipelineLookup({client->id, 3}), pipeline);
}

TEST(SessionCaptureDesks, OpeningAgainOnTheSameDisplayAnswersAsItIsAndOnAnotherReplacesTheDesk) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  requestDesk(bench, client->id, deskRequest(3, CaptureBench::kSide));
  const auto first = deskOf(bench, client->id, 3)->pipelineID;

  bench.neighbours.p2p->sent.clear();
  requestDesk(bench, client->id, deskRequest(3, CaptureBench::kSide));
  EXPECT_EQ(bench.manager().desks().size(), 1u);
  EXPECT_EQ(deskOf(bench, client->id, 3)->pipelineID, first);
  EXPECT_EQ(bench.sentTo<msg::DeskState>(client->id).back().answer, (DeskStateAnswer{3, true, 2, ""}));
  const auto wrapped = bench.sentTo<msg::DeskScoped>(client->id);
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].desk, 3);
  ASSERT_NE(wrapped[0].inner().getIf<msg::DisplayInfo>(), nullptr);

  bench.neighbours.p2p->sent.clear();
  requestDesk(bench, client->id, deskRequest(3, CaptureBench::kMain));
  EXPECT_EQ(log.count("desk=3 closed — opened again on another display (desks=0)"), 1u);
  const auto answers = bench.sentTo<msg::DeskState>(client->id);
  ASSERT_EQ(answers.size(), 1u) << "the old desk closes without an answer";
  EXPECT_EQ(answers[0].answer, (DeskStateAnswer{3, true, 1, ""}));
  EXPECT_NE(deskOf(bench, client->id, 3)->pipelineID, first);
  EXPECT_EQ(bench.neighbours.counting.at(first)->stops, 1);
}

TEST(SessionCaptureDesks, ClosingReleasesThePressStopsThePipelineAndLetsAnUnwatchedCaptureGo) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  requestDesk(bench, client->id, deskRequest(1));
  requestDesk(bench, client->id, deskRequest(2));
  const auto* one = deskOf(bench, client->id, 1);
  auto pipeline = bench.neighbours.counting.at(one->pipelineID);
  const auto id = one->pipelineID;
  bench.neighbours.counting.at(deskOf(bench, client->id, 2)->pipelineID)->makeActiveViewer();
  pipeline->makeActiveViewer();

  bench.onMain([&] { bench.manager().closeDesk(client->id, 1, "its window closed", false); });
  EXPECT_EQ(pipeline->sessionEnds, 1);
  EXPECT_EQ(pipeline->fakeInput->pressesReleased, 1);
  EXPECT_EQ(pipeline->stops, 1);
  EXPECT_EQ(log.count("desk=1 closed — its window closed (desks=1)"), 1u);
  EXPECT_FALSE(bench.service->displayInfo(id).has_value() && bench.service->displayInfo(id)->displayID == 2);
  EXPECT_TRUE(bench.manager().sideCaptures().contains(CaptureBench::kSide)) << "the other desk still watches it";
  EXPECT_TRUE(bench.sentTo<msg::DeskState>(client->id).size() == 2u) << "no answer for a closed window";

  bench.onMain([&] {
    bench.manager().closeDesk(client->id, 2, "its window closed", false);
    bench.manager().closeDesk(client->id, 2, "its window closed", false);
    bench.manager().closeDesk(client->id, 9, "its window closed", false);
  });
  EXPECT_EQ(log.count("closed — its window closed"), 2u) << "closing twice or an unknown desk does nothing";
  EXPECT_FALSE(bench.manager().sideCaptures().contains(CaptureBench::kSide)) << "nobody watches it any more";
  EXPECT_TRUE(bench.manager().desks().empty());
}

TEST(SessionCaptureDesks, AClientMayHaveEightDesksOpen) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  auto other = bench.client("phone-b");
  for (std::uint16_t n = 1; n <= 9; ++n) requestDesk(bench, client->id, deskRequest(n));
  EXPECT_EQ(bench.manager().desks().size(), 8u);
  const auto answers = bench.sentTo<msg::DeskState>(client->id);
  EXPECT_FALSE(answers.back().answer.active);
  EXPECT_EQ(answers.back().answer.desk, 9);
  EXPECT_EQ(log.count("desk=9 refused — This device has as many desks open as this computer allows."), 1u);
  // Reopening one of the eight elsewhere is no new desk; another client has its own eight.
  requestDesk(bench, client->id, deskRequest(8, CaptureBench::kMain));
  EXPECT_TRUE(bench.sentTo<msg::DeskState>(client->id).back().answer.active);
  requestDesk(bench, other->id, deskRequest(1));
  EXPECT_EQ(bench.manager().desks().size(), 9u);
}

TEST(SessionCaptureDesks, DeskScopedMessagesKeepTheDeskOnItsDisplayAndItsOwnCursorWish) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  requestDesk(bench, client->id, deskRequest(2));
  const auto pipelineID = deskOf(bench, client->id, 2)->pipelineID;
  bench.neighbours.journal->clear();
  bench.onMain([&] {
    bench.manager().handleDeskScoped(TavrelMessage(msg::SelectDisplay{1}), client->id, 2);
    bench.manager().handleDeskScoped(TavrelMessage(msg::SetLocalCursor{true}), client->id, 2);
    bench.manager().handleDeskScoped(TavrelMessage(msg::RequestKeyframe{}), client->id, 2);
    bench.manager().handleDeskScoped(TavrelMessage(msg::RequestKeyframe{}), client->id, 5);
  });
  EXPECT_EQ(log.count("desk=2 selectDisplay ignored — a desk shows the display it opened on"), 1u);
  EXPECT_EQ(deskOf(bench, client->id, 2)->displayID, std::optional<std::uint32_t>(2));
  EXPECT_EQ(bench.neighbours.journal->count("pipeline.handle " + pipelineID.shortID() + " requestKeyframe"), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("pipeline.handle"), 1u) << "an unknown desk's message is dropped";
  EXPECT_EQ(bench.neighbours.journal->count("cursor.setWanted 1 " + pipelineID.shortID()), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("cursor.setWanted 1 " + client->id.shortID()), 0u);
}

TEST(SessionCaptureDesks, APipelineFailureClosesOnlyThatDeskAndTellsTheOwner) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  requestDesk(bench, client->id, deskRequest(1));
  requestDesk(bench, client->id, deskRequest(2));
  const auto failing = deskOf(bench, client->id, 1)->pipelineID;
  bench.onMain([&] {
    bench.manager().deskPipelineFailed(failing, "encoder gone");
    bench.manager().deskPipelineFailed(failing, "encoder gone");
  });
  EXPECT_EQ(log.count("desk=1 pipeline failed — encoder gone"), 1u);
  EXPECT_EQ(bench.sentTo<msg::DeskState>(client->id).back().answer, (DeskStateAnswer{1, false, 2, "encoder gone"}));
  EXPECT_NE(deskOf(bench, client->id, 2), nullptr);
  EXPECT_EQ(bench.neighbours.counting.at(client->id)->stops, 0);
}

}  // namespace
}  // namespace tavrel

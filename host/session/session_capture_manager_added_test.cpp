#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

using testing::addedOf;

using Failure = AddedDisplays::AddFailure;
using FailureKind = AddedDisplays::AddFailureKind;

AddDisplayRequest addRequest(std::uint32_t id, std::uint16_t number, bool useAsDisplay = false) {
  return AddDisplayRequest{id, number, 800, 600, 2, useAsDisplay, AddDisplayRequest::Place{10, 20}};
}

void queueAdd(CaptureBench& bench, HostClientID client, const AddDisplayRequest& request) {
  bench.onMain([&] {
    std::weak_ptr<SessionCaptureManager> weak = bench.neighbours.manager;
    bench.service->enqueueAddedDisplayChange("add for " + client.shortID(), true, [weak, request, client] {
      return weak.lock()->handleAddDisplay(request, 1600, 1200, client);
    });
  });
}

TEST(SessionCaptureAdded, AnAddIsAnsweredWithTheNumberAndDisplayItGot) {
  CaptureBench bench;
  bench.host();
  auto client = bench.client("phone-a");
  queueAdd(bench, client->id, addRequest(7, 0, true));
  bench.scheduler.advance(1);
  const auto answers = bench.sentTo<msg::DisplayAnswer>(client->id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer, (DisplayAnswer{7, 1, 500, true, ""})) << "number 0 lets the Mac choose";
  auto& added = *addedOf(bench);
  ASSERT_EQ(added.adds.size(), 1u);
  EXPECT_EQ(added.adds[0].key, (AddedDisplays::Key{"phone-a", 1}));
  EXPECT_EQ(added.adds[0].shape, (VirtualDisplayShape{Size{800, 600}, 1600, 1200}));
  EXPECT_EQ(added.adds[0].place, std::optional<Point>(Point{10, 20}));
  EXPECT_EQ(bench.service->changingAddedDisplays, 0);
}

TEST(SessionCaptureAdded, EachFailureKindHasItsSentence) {
  struct Case {
    Failure failure;
    const char* reason;
  };
  const Case cases[] = {
      {{FailureKind::unsupported, ""},
       "This computer’s X server can’t add displays (it needs RandR 1.5 and room to grow its screen)."},
      {{FailureKind::displayGone, ""}, "That display isn’t on this computer anymore."},
      {{FailureKind::stillBeingMade, ""}, "This computer is still making that display."},
      {{FailureKind::failed, "This computer couldn’t create a display that size."},
       "This computer couldn’t create a display that size."},
  };
  for (const auto& c : cases) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto client = bench.client("phone-a");
    addedOf(bench)->failures[4] = {c.failure, 1};
    queueAdd(bench, client->id, addRequest(9, 4));
    bench.scheduler.advance(1);
    const auto answers = bench.sentTo<msg::DisplayAnswer>(client->id);
    ASSERT_EQ(answers.size(), 1u) << c.reason;
    EXPECT_EQ(answers[0].answer, (DisplayAnswer{9, 4, 0, false, c.reason}));
    EXPECT_EQ(log.count("addDisplay request=9 refused — " + std::string(c.reason)), 1u);
  }
}

TEST(SessionCaptureAdded, ChangesRunOneAtATimeAndTheFrameHoldEndsBetweenThem) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  std::weak_ptr<SessionCaptureManager> weak = bench.neighbours.manager;
  const HostClientID id = client->id;
  int queued = 0;
  bench.scheduler.post([&] {
    for (std::uint32_t request = 1; request <= 2; ++request) {
      bench.service->enqueueAddedDisplayChange("add for " + id.shortID(), true, [weak, request, id] {
        return weak.lock()->handleAddDisplay(addRequest(request, static_cast<std::uint16_t>(request)), 1600, 1200, id);
      });
    }
    queued = bench.service->changingAddedDisplays;
  });
  bench.scheduler.advance(1);
  EXPECT_EQ(queued, 2) << "counted from the moment they are queued";
  EXPECT_EQ(log.count("TavrelMac:added displays — add for " + client->id.shortID() + " settled (1 still changing)"),
            1u);
  EXPECT_EQ(log.count("settled (0 still changing)"), 1u);
  const auto answers = bench.sentTo<msg::DisplayAnswer>(client->id);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].answer.requestID, 1u);
  EXPECT_EQ(answers[1].answer.requestID, 2u);
  std::lock_guard lock(bench.service->surface->frameLock);
  EXPECT_FALSE(bench.service->surface->holdingFrames);
}

TEST(SessionCaptureAdded, AChangeWaitsTwentySecondsForAnotherDisplayChangeThenGoesAhead) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  HostClientID entering{Uuid::random()};
  bench.onMain([&] { bench.manager().noteFitEnterStarted(entering); });
  queueAdd(bench, client->id, addRequest(1, 1));
  bench.scheduler.advance(19.5);
  EXPECT_TRUE(bench.sentTo<msg::DisplayAnswer>(client->id).empty());
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:added displays — add for " + client->id.shortID() +
                      " waited 20 s for another display change; going ahead"),
            1u);
  EXPECT_EQ(bench.sentTo<msg::DisplayAnswer>(client->id).size(), 1u);
}

TEST(SessionCaptureAdded, AnotherDevicesUseAsDisplayIsNeitherReshapedNorRemoved) {
  struct Case {
    const char* name;
    bool useAsDisplay;
    bool byOwner;
    bool acts;
  };
  for (const Case c : {Case{"owner, used as display", true, true, true}, Case{"other, used as display", true, false, false},
                       Case{"other, plain added display", false, false, true}}) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto owner = bench.client("phone-a");
    auto other = bench.client("phone-b");
    auto& added = *addedOf(bench);
    added.put("phone-a", 3, 503, c.useAsDisplay);
    const auto asker = c.byOwner ? owner->id : other->id;
    bench.onMain([&] {
      (void)bench.manager().handleReshapeDisplay(3, {Size{1000, 700}, 2000, 1400}, asker).start(bench.scheduler);
    });
    EXPECT_EQ(added.reshapes.size(), c.acts ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count("reshape of Display 3 refused — its device uses it as a display"), c.acts ? 0u : 1u) << c.name;
    bench.onMain([&] { (void)bench.manager().handleRemoveDisplay(3, asker).start(bench.scheduler); });
    EXPECT_EQ(added.removed.size(), c.acts ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count("remove of Display 3 refused — its device uses it as a display"), c.acts ? 0u : 1u) << c.name;
    if (c.acts) {
      EXPECT_EQ(added.removed[0].reason, "Remove Display 3 — A device");
      EXPECT_TRUE(added.removed[0].forgetIdentity);
    }
  }
}

TEST(SessionCaptureAdded, ArrangeMovesOnlyAddedDisplaysAndAppliesAMainChoice) {
  CaptureBench bench;
  bench.host();
  auto client = bench.client("phone-a");
  bench.name(client->id, "Anna");
  addedOf(bench)->put("phone-a", 1, 501);
  bench.onMain([&] {
    (void)bench.manager()
        .handleArrangeDisplays({{1, 5, 5}, {501, 0, 0}, {501, 100, 200}}, CaptureBench::kSide, client->id)
        .start(bench.scheduler);
  });
  auto& vd = *bench.neighbours.virtualDisplays;
  ASSERT_EQ(vd.arranged.size(), 1u);
  EXPECT_EQ(vd.arranged[0].first, (std::map<std::uint32_t, Point>{{501, Point{100, 200}}}));
  EXPECT_EQ(vd.arranged[0].second, "Arrange Displays — Anna");
  EXPECT_EQ(vd.madeMain, (std::vector<std::pair<std::uint32_t, std::string>>{{2, "main display chosen — Anna"}}));

  // At the Mac: the current main and no moves is nothing at all.
  LogCapture log;
  const int changing = bench.service->changingAddedDisplays;
  bench.onMain([&] { bench.manager().arrangeDisplaysAtThisMac({}, CaptureBench::kMain); });
  EXPECT_EQ(bench.service->changingAddedDisplays, changing);
  EXPECT_EQ(log.count("arrangeDisplays at this Mac"), 0u);
}

TEST(SessionCaptureAdded, TheLastWatcherLeavingArmsTheExpiryAgain) {
  CaptureBench bench;
  bench.host(CaptureBench::kSide);
  auto& added = *addedOf(bench);
  added.put("phone-a", 1, CaptureBench::kSide);
  auto viewer = bench.client("phone-a");
  auto idle = bench.client("phone-b", false);
  bench.onMain([&] { bench.manager().updateAddedDisplayWatchers(); });
  auto& display = added.displays.begin()->second;
  EXPECT_EQ(display.watchers, std::set<HostClientID>{viewer->id});
  EXPECT_FALSE(display.expiry.has_value());
  EXPECT_TRUE(added.armed.empty());

  viewer->viewerActive = false;
  bench.onMain([&] { bench.manager().updateAddedDisplayWatchers(); });
  EXPECT_TRUE(display.watchers.empty());
  EXPECT_EQ(added.armed.size(), 1u);
  (void)idle;
}

TEST(SessionCaptureAdded, AMirroredAddedDisplayIsBroughtOutAtMostOnceInTenSeconds) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.displays.add(SimDisplayRegistry::makeRecord(505, "Virtual", {0, 0, 800, 600}));
  bench.displays.setMirror(505, CaptureBench::kMain);
  addedOf(bench)->put("phone-a", 5, 505);
  bool first = false, second = false, later = false;
  bench.onMain([&] {
    first = bench.manager().bringAddedDisplayOutOfMirror(505);
    second = bench.manager().bringAddedDisplayOutOfMirror(505);
  });
  bench.scheduler.advance(10.1);
  bench.onMain([&] { later = bench.manager().bringAddedDisplayOutOfMirror(505); });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(later);
  EXPECT_EQ(bench.neighbours.virtualDisplays->unmirrored.size(), 2u);
  EXPECT_EQ(log.count("TavrelMac:added Display 5 (id=505) was put behind display 1 — macOS's memory of these displays; "
                      "brought back out"),
            2u);
  bool notAdded = true;
  bench.onMain([&] { notAdded = bench.manager().bringAddedDisplayOutOfMirror(CaptureBench::kSide); });
  EXPECT_FALSE(notAdded);
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;

CaptureDisplayDescriptor screen(std::uint32_t id, std::string name, bool active = false) {
  CaptureDisplayDescriptor d;
  d.displayID = id;
  d.name = std::move(name);
  d.isActive = active;
  return d;
}

std::vector<std::uint32_t> idsOf(const std::vector<CaptureDisplayDescriptor>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& d : list) out.push_back(d.displayID);
  return out;
}

TEST(HostSessionServiceDisplays, CapturableDisplaysActiveNameAndChoices) {
  struct Case {
    const char* name;
    std::vector<CaptureDisplayDescriptor> list;
    std::set<std::uint32_t> liveAdded;
    std::string activeName;
    std::vector<std::uint32_t> choices;
  };
  const std::vector<Case> cases = {
      {"no screen", {}, {}, "", {}},
      {"nothing active: the first screen's name", {screen(1, "A"), screen(2, "B")}, {}, "A", {1, 2}},
      {"the active one named", {screen(1, "A"), screen(2, "B", true)}, {}, "B", {1, 2}},
      // 3 is a live added display and active: it stays; 4 is live added and not active: left out;
      // 5 belongs to the pool in another role and stays.
      {"live added displays only when active",
       {screen(1, "A"), screen(3, "Added", true), screen(4, "Added 2"), screen(5, "Fill")},
       {3, 4},
       "Added",
       {1, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBench bench;
    auto& service = bench.make();
    bench.neighbours.capture->displayList = c.list;
    bench.neighbours.pool->liveAdded = c.liveAdded;
    int notices = 0;
    std::vector<CaptureDisplayDescriptor> answered;
    bench.onMain([&] {
      answered = service.refreshAvailableCaptureDisplays();
      // Asking again with the same screens notifies nobody.
      auto token = service.availableCaptureDisplays.observe([&] { ++notices; });
      service.refreshAvailableCaptureDisplays();
      (void)token;
    });
    EXPECT_EQ(answered, c.list);
    EXPECT_EQ(service.availableCaptureDisplays.get(), c.list);
    EXPECT_EQ(service.activeCaptureDisplayName.get(), c.activeName);
    EXPECT_EQ(idsOf(service.captureDisplayChoices()), c.choices);
    EXPECT_EQ(notices, 0);
  }
}

DisplayRecord record(DisplayID id, bool builtIn = false, DisplayID mirrors = kNoDisplay) {
  auto r = SimDisplayRegistry::makeRecord(id, "D" + std::to_string(id), {0, 0, 800, 600});
  r.builtIn = builtIn;
  r.mirrors = mirrors;
  return r;
}

TEST(HostSessionServiceDisplays, OnlineDisplaysDropMirrorsAndAscend) {
  SessionBench bench;
  auto& service = bench.make();
  bench.displays.setDisplays({record(9), record(3), record(5, false, 3), record(7)});
  EXPECT_EQ(service.onlineDisplayIDs(), (std::vector<std::uint32_t>{3, 7, 9}));
  bench.displays.setDisplays({});
  EXPECT_TRUE(service.onlineDisplayIDs().empty());
}

TEST(HostSessionServiceDisplays, ShownOnTheBuiltInPanel) {
  SessionBench bench;
  auto& service = bench.make();
  bench.neighbours.pool->members = {20, 21};
  // 1 is the built-in panel mirroring pool display 20; 2 is an external screen mirroring pool
  // display 21; 30 is an external display outside the pool.
  bench.displays.setDisplays({record(1, true, 20), record(2, false, 21), record(20), record(21), record(30)});
  struct Case {
    std::uint32_t id;
    bool shown;
  };
  for (const auto& c : std::vector<Case>{{1, true}, {20, true}, {21, false}, {30, false}, {99, false}}) {
    EXPECT_EQ(service.showsOnBuiltInDisplay(c.id), c.shown) << c.id;
  }
}

Task<void> journalledChange(std::shared_ptr<std::vector<std::string>> steps, std::string name, double seconds) {
  steps->push_back(name + " begins");
  const bool slept = co_await sleep(seconds);
  (void)slept;
  steps->push_back(name + " ends");
}

TEST(HostSessionServiceDisplays, ChangesRunOneAfterAnotherAndSettleOnce) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  auto steps = std::make_shared<std::vector<std::string>>();
  bench.onMain([&] {
    service.enqueueAddedDisplayChange("first", false, [steps] { return journalledChange(steps, "first", 1.0); });
    service.enqueueAddedDisplayChange("second", false, [steps] { return journalledChange(steps, "second", 0.5); });
    EXPECT_EQ(service.changingAddedDisplays, 2);
  });
  EXPECT_EQ(*steps, std::vector<std::string>{"first begins"});
  EXPECT_TRUE(service.addedDisplayChangeRunning);
  bench.scheduler.advance(1.0);
  EXPECT_EQ(*steps, (std::vector<std::string>{"first begins", "first ends", "second begins"}));
  EXPECT_EQ(log.matching("settled"),
            std::vector<std::string>{"TavrelMac:added displays — first settled (1 still changing)"});
  EXPECT_TRUE(bench.neighbours.journal->matching("capture.updateAddedDisplayWatchers").empty());
  bench.scheduler.advance(0.5);
  EXPECT_EQ(steps->back(), "second ends");
  EXPECT_EQ(log.matching("settled").back(), "TavrelMac:added displays — second settled (0 still changing)");
  EXPECT_EQ(bench.neighbours.journal->matching("capture.updateAddedDisplayWatchers").size(), 1u);
  EXPECT_EQ(service.changingAddedDisplays, 0);
  EXPECT_FALSE(service.addedDisplayChangeRunning);
}

Task<void> noteChange(std::shared_ptr<std::vector<std::string>> steps, std::string name) {
  steps->push_back(name);
  co_return;
}

TEST(HostSessionServiceDisplays, ChangeWaitsForAnotherDisplayChangeAtMostTwentySeconds) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  auto steps = std::make_shared<std::vector<std::string>>();
  bench.neighbours.capture->changeInProgress = true;
  bench.onMain([&] {
    service.enqueueAddedDisplayChange("held", false, [steps] { return noteChange(steps, "held"); });
  });
  bench.scheduler.advance(19.95);
  EXPECT_TRUE(steps->empty());
  bench.scheduler.advance(0.1);
  EXPECT_EQ(*steps, std::vector<std::string>{"held"});
  EXPECT_EQ(log.matching("waited"),
            std::vector<std::string>{
                "TavrelMac:added displays — held waited 20 s for another display change; going ahead"});

  // A change that ends sooner lets the next step go at the following 0.1 s test.
  bench.onMain([&] {
    service.enqueueAddedDisplayChange("soon", false, [steps] { return noteChange(steps, "soon"); });
  });
  bench.scheduler.advance(3.0);
  bench.neighbours.capture->changeInProgress = false;
  bench.scheduler.advance(0.1);
  EXPECT_EQ(steps->back(), "soon");
  EXPECT_EQ(log.matching("waited").size(), 1u);
}

TEST(HostSessionServiceDisplays, PendingChangeOfAGoneSessionDoesNotRun) {
  SessionBench bench;
  bench.make();
  auto steps = std::make_shared<std::vector<std::string>>();
  bench.neighbours.capture->changeInProgress = true;
  bench.onMain([&] {
    bench.service->enqueueAddedDisplayChange("late", false, [steps] { return noteChange(steps, "late"); });
    bench.service.reset();
  });
  bench.scheduler.advance(30);
  EXPECT_TRUE(steps->empty());
}

TEST(HostSessionServiceDisplays, SettlingAtZeroStaysZeroAndRunsTheFollowUps) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  auto fit = HostClientID{Uuid::random()};
  bench.onMain([&] {
    bench.neighbours.capture->heldChange = true;
    service.clientSession(fit).setFitRequestHeldForReshape(HostSessionService::HeldFitScreenRequest{});
    service.addedDisplaySettled("stray");
  });
  EXPECT_EQ(service.changingAddedDisplays, 0);
  EXPECT_FALSE(service.captureManagement().isDisplayParametersChangeHeld());
  EXPECT_EQ(log.matching("settled"), std::vector<std::string>{"TavrelMac:added displays — stray settled (0 still changing)"});
  const auto entries = bench.neighbours.journal->entries();
  auto at = [&](const std::string& entry) { return std::find(entries.begin(), entries.end(), entry) - entries.begin(); };
  EXPECT_LT(at("handlers.displayParametersChanged"), at("capture.updateAddedDisplayWatchers"));
  EXPECT_LT(at("capture.updateAddedDisplayWatchers"), at("capture.releaseHeldFitScreenRequest " + fit.shortID()));
  EXPECT_LT(at("capture.releaseHeldFitScreenRequest " + fit.shortID()), static_cast<long>(entries.size()));
}

TEST(HostSessionServiceDisplays, OverlayGates) {
  struct Case {
    const char* name;
    bool enabled;
    bool curtain;
    bool videoRoute;
    bool streaming;
    double captureWidth;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"enabled with a streaming viewer", true, false, false, true, 800, true},
      {"switched off", false, false, false, true, 800, false},
      {"curtain up while a device receives video", true, true, true, true, 800, false},
      {"curtain up without video", true, true, false, true, 800, true},
      {"no streaming viewer", true, false, false, false, 800, false},
      {"capture one point wide", true, false, false, true, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBench bench;
    auto& service = bench.make();
    auto id = bench.addLANClient();
    bench.onMain([&] {
      auto p = bench.neighbours.pipelines.at(id);
      p->viewerActive = true;
      p->streamingActive = c.streaming;
      p->hasVideoRoute = c.videoRoute;
      p->captureSizePoints = {c.captureWidth, 600};
      p->capturePixelWidth = 1600;
      p->capturePixelHeight = 1200;
      bench.neighbours.capture->servedByPinned = {p};
      service.setDisplayInfo(DisplayInfo{.displayID = 1});
      service.curtainHostHeld.set(c.curtain);
      service.setOverlayEnabled(c.enabled);
    });
    auto& shown = bench.neighbours.overlay->shown;
    EXPECT_EQ(!shown.empty(), c.shown);
    if (c.shown) {
      ASSERT_EQ(shown.size(), 1u);
      ASSERT_EQ(shown[0].second.size(), 1u);
      EXPECT_EQ(shown[0].second[0].capturePixels, (Size{1600, 1200}));
      EXPECT_EQ(shown[0].second[0].label.size(), 8u);
    }
  }
}

TEST(HostSessionServiceDisplays, OverlaySetToTrueAgainRefreshes) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    service.setOverlayEnabled(true);
    service.setOverlayEnabled(true);
  });
  EXPECT_EQ(bench.neighbours.journal->matching("overlay.hideAll").size(), 2u);
}

TEST(HostSessionServiceDisplays, SelectDisplay) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.displays.setDisplays({record(1), record(2)});
  auto journal = bench.neighbours.journal;

  // Stopped: nothing happens.
  bench.onMain([&] { service.selectDisplay(2, std::nullopt); });
  EXPECT_TRUE(journal->matching("capture.").empty());

  bench.onMain([&] { service.isRunning.set(true); });
  bench.onMain([&] { service.selectDisplay(42, std::nullopt); });
  EXPECT_EQ(log.matching("selectDisplay"),
            std::vector<std::string>{"TavrelMac:selectDisplay id=42 from mac — unknown; refreshing list"});
  EXPECT_EQ(journal->matching("capture.sendDisplayListIfChanged").size(), 1u);
  EXPECT_TRUE(journal->matching("capture.queueCaptureRetarget").empty());

  // A client picks another display, its own capture does not move: the shared capture does.
  auto client = bench.addLANClient();
  bench.onMain([&] {
    service.captureManagement().setPinnedCaptureDisplayID(1);
    service.clientSession(client).setChosenDisplay(1);
    service.selectDisplay(2, client);
  });
  EXPECT_EQ(service.findClientSession(client)->chosenDisplay(), std::nullopt);
  EXPECT_EQ(journal->matching("capture.handleSelectDisplay").size(), 1u);
  EXPECT_EQ(journal->matching("capture.queueCaptureRetarget"),
            std::vector<std::string>{"capture.queueCaptureRetarget selectDisplay"});

  // The Mac's user picks the display already captured: side viewers come back, the pin is kept.
  bench.onMain([&] {
    bench.neighbours.capture->onOwnDisplay[client] = std::make_shared<HostCapturePort>();
    service.captureManagement().setDisplacedPinnedDisplayID(7);
    service.selectDisplay(1, std::nullopt);
  });
  EXPECT_EQ(log.matching("already active"), std::vector<std::string>{"TavrelMac:selectDisplay id=1 already active"});
  EXPECT_EQ(journal->matching("handlers.moveClient").size(), 1u);
  EXPECT_FALSE(service.captureManagement().displacedPinnedDisplayID().has_value());
  EXPECT_EQ(service.persistedPinnedDisplayID.get(), std::optional<std::uint32_t>(1));
  EXPECT_EQ(bench.defaults->integerValue("quolm.tavrel.pinnedCaptureDisplayID"), std::optional<std::int64_t>(1));
  EXPECT_EQ(journal->matching("capture.queueCaptureRetarget").size(), 1u);
  EXPECT_EQ(journal->matching("capture.sendDisplayListIfChanged").size(), 2u);
}

}  // namespace
}  // namespace tavrel

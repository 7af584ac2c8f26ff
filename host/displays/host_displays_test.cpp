// The host's own displays on the simulated backend: Fill the Screen, added displays, the pool's
// spares, the headless display, bad sizes and the system ending a display.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/manual_scheduler.h"
#include "base/task.h"
#include "host/displays/host_added_displays.h"
#include "host/displays/host_display_arrangement.h"
#include "host/displays/host_fit_screen_session.h"
#include "platform/display/sim/sim_virtual_displays.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::LogCapture;

struct Bench {
  ManualScheduler main;
  std::shared_ptr<SimDisplayRegistry> registry = std::make_shared<SimDisplayRegistry>();
  std::shared_ptr<SimVirtualDisplays> backend = std::make_shared<SimVirtualDisplays>(registry);
  std::shared_ptr<HostVirtualDisplayPool> pool = HostVirtualDisplayPool::make(main, registry, backend);

  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    std::move(task).start(main, [&](T value) { out = std::move(value); });
    for (int i = 0; i < 100000 && !out; ++i) main.advance(0.005);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void run(Task<void> task) {
    bool done = false;
    std::move(task).start(main, [&] { done = true; });
    for (int i = 0; i < 100000 && !done; ++i) main.advance(0.005);
    EXPECT_TRUE(done);
  }
  // Runs `f` on the main actor, as the session does.
  template <class F>
  auto on(F f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      main.post([&] { f(); });
      main.runUntilIdle();
    } else {
      std::optional<R> out;
      main.post([&] { out = f(); });
      main.runUntilIdle();
      return *out;
    }
  }
  std::optional<DisplayRecord> record(std::uint32_t id) const { return registry->display(id); }
};

HostClientID client(int n) {
  return HostClientID{Uuid::parse("00000000-0000-0000-0000-00000000000" + std::to_string(n)).value()};
}

TEST(HostFitScreenSession, FillTheScreenMakesADisplayOfThePhonesShapeAndGivesItBack) {
  Bench bench;
  auto fit = HostFitScreenSession::make(bench.pool);
  std::vector<std::uint32_t> ended;
  fit->onEnded = [&](HostClientID, std::optional<std::uint32_t>, std::optional<std::string>, std::uint32_t id) {
    ended.push_back(id);
  };
  const auto entered = bench.run(fit->enter("Pixel", client(1), std::string("phone-1"), 1, 1179, 2556));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  const auto d = bench.record(*entered);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->frame, (DisplayRect{1920, 0, 1180, 2556}));  // beside the own display, even sides
  EXPECT_EQ(d->name, "Tavrel Pixel");
  EXPECT_EQ(fit->activeOwner(), client(1));
  EXPECT_TRUE(fit->isActive(client(1), 1179, 2556));
  EXPECT_TRUE(fit->isBuiltDisplay(*entered));
  // The maximum is 1.3 times the longer side, even: a new size within it keeps the display.
  EXPECT_EQ(fit->virtualDisplay().maxPixels(), (DisplayPixelSize{3324, 3324}));
  const auto again = bench.run(fit->enter("Pixel", client(1), std::string("phone-1"), 1, 1000, 2000));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *entered);
  EXPECT_EQ(bench.record(*entered)->frame.width, 1000);

  EXPECT_TRUE(bench.on([&] { return fit->exit(client(1), "client turned it off", false); }));
  EXPECT_EQ(ended, std::vector<std::uint32_t>{*entered});
  EXPECT_FALSE(bench.record(*entered).has_value());
  EXPECT_TRUE(bench.backend->ownDisplays().empty());
  EXPECT_FALSE(fit->holdsDisplay());
}

TEST(HostFitScreenSession, AnotherClientTakesItOverAndALeaveLingersForTheSameDevice) {
  Bench bench;
  auto fit = HostFitScreenSession::make(bench.pool);
  std::optional<HostClientID> displaced;
  fit->onDisplaced = [&](HostClientID who, const std::string&) { displaced = who; };
  const auto first = bench.run(fit->enter("A", client(1), std::string("a"), std::nullopt, 800, 600));
  ASSERT_TRUE(first.has_value());
  const auto second = bench.run(fit->enter("B", client(2), std::string("b"), std::nullopt, 900, 700));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(displaced, client(1));
  EXPECT_EQ(fit->activeOwner(), client(2));
  EXPECT_EQ(bench.backend->ownDisplays().size(), 1u);

  EXPECT_TRUE(bench.on([&] { return fit->exit(client(2), "peer dropped", true); }));
  ASSERT_TRUE(fit->lingering().has_value());
  EXPECT_EQ(bench.on([&] { return fit->adoptLingering(client(3), std::string("b"), 900, 700); }), second);
  EXPECT_EQ(fit->activeOwner(), client(3));
  EXPECT_TRUE(bench.on([&] { return fit->exit(client(3), "peer dropped", true); }));
  // Nobody comes back within 12 hours: the display is given back.
  bench.main.advance(HostFitScreenSession::kLingerSeconds + 1);
  EXPECT_FALSE(fit->holdsDisplay());
  EXPECT_TRUE(bench.backend->ownDisplays().empty());
}

// Nothing here shows the fill display's picture on the own display, so there is no shape to
// park at: turning it off gives the display back.
TEST(HostFitScreenSession, TurningItOffGivesTheDisplayBackInsteadOfParking) {
  Bench bench;
  auto fit = HostFitScreenSession::make(bench.pool);
  const auto id = bench.run(fit->enter("A", client(1), std::string("a"), std::nullopt, 1179, 2556));
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(bench.on([&] { return fit->reserveParkForReturn(client(1), false); }));
  EXPECT_EQ(bench.run(fit->parkForLeave(client(1))).kind, FitScreenSession::ParkKind::nothingParked);
  EXPECT_TRUE(bench.on([&] { return fit->exit(client(1), "client turned it off", false); }));
  EXPECT_TRUE(bench.backend->ownDisplays().empty());
}

TEST(HostFitScreenSession, TheSystemEndingTheDisplayEndsTheFit) {
  Bench bench;
  auto fit = HostFitScreenSession::make(bench.pool);
  int endings = 0;
  fit->onEnded = [&](auto...) { ++endings; };
  const auto id = bench.run(fit->enter("A", client(1), std::nullopt, std::nullopt, 800, 600));
  ASSERT_TRUE(id.has_value());
  bench.backend->endByOthers(*id);
  bench.main.runUntilIdle();
  EXPECT_EQ(endings, 1);
  EXPECT_FALSE(fit->holdsDisplay());
  EXPECT_TRUE(bench.pool->memberDisplayIDs().empty());
}

TEST(HostFitScreenSession, RefusalsChangeNothing) {
  Bench bench;
  auto fit = HostFitScreenSession::make(bench.pool);
  bench.backend->available = false;
  const auto refused = bench.run(fit->enter("A", client(1), std::nullopt, std::nullopt, 800, 600));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kCannotReshapeDisplayText);
  bench.backend->available = true;
  // Beyond what a display can be: refused before anything is made.
  const auto huge = bench.run(fit->enter("A", client(1), std::nullopt, std::nullopt, 40000, 600));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "This computer couldn’t create a display that size.");
  EXPECT_EQ(bench.backend->createCount, 0);
  EXPECT_FALSE(fit->holdsDisplay());
  EXPECT_FALSE(fit->isEntering());
}

struct AddedBench : Bench {
  // Identities in memory only: no defaults.
  std::shared_ptr<HostAddedDisplays> added =
      HostAddedDisplays::make({pool, registry, nullptr, std::make_shared<HostDisplayArrangement>(pool), {}});
  AddedDisplays::AddResult add(std::string device, std::optional<std::uint16_t> number, VirtualDisplayShape shape,
                               std::optional<Point> place = std::nullopt, bool useAsDisplay = false) {
    return run(added->add(device, device + " phone", number, useAsDisplay, shape, place));
  }
};

TEST(HostAddedDisplays, AnAddedDisplayStandsBesideReshapesMovesAndGoes) {
  AddedBench bench;
  int changes = 0;
  bench.added->onChange = [&] { ++changes; };
  const auto made = bench.add("dev-one-key", std::nullopt, {Size{1280, 800}, 2560, 1600});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->key.number, 1);
  EXPECT_EQ(made->name, "Tavrel Display 1");
  const auto id = *made->displayID;
  EXPECT_EQ(bench.record(id)->frame, (DisplayRect{1920, 0, 2560, 1600}));
  EXPECT_EQ(changes, 1);
  // Its identity is remembered: the same number comes back with its serial.
  const auto identity = HostAddedDisplays::identityKey("dev-one-key", 1, false);
  ASSERT_TRUE(bench.added->identities().contains(identity));
  EXPECT_EQ(bench.backend->serial(id), bench.added->identities().at(identity));

  bench.run(bench.added->request(made->key, {Size{1000, 700}, 2000, 1400}));
  EXPECT_EQ(bench.record(id)->frame.width, 2000);
  EXPECT_EQ(bench.added->displays.at(made->key).shape.pixelWidth, 2000u);

  HostDisplayArrangement arrangement(bench.pool);
  EXPECT_TRUE(bench.on([&] { return arrangement.arrange({{id, Point{0, 1080}}}, "Arrange Displays — test"); }));
  EXPECT_EQ(bench.record(id)->frame.y, 1080);

  bench.on([&] { bench.added->remove(made->key, "removed by its device", true); });
  EXPECT_TRUE(bench.added->displays.empty());
  EXPECT_TRUE(bench.backend->ownDisplays().empty());
  EXPECT_FALSE(bench.added->identities().contains(identity));
}

TEST(HostAddedDisplays, TheSameSlotComesBackAsItsOwnSpareWhileAnotherDisplayIsInUse) {
  AddedBench bench;
  const auto first = bench.add("dev", 1, {Size{800, 600}, 800, 600});
  const auto second = bench.add("dev", 2, {Size{800, 600}, 800, 600});
  ASSERT_TRUE(first && second);
  const auto firstID = *first->displayID;
  bench.on([&] { bench.added->remove(first->key, "rebuild", false); });
  // Kept as a spare behind a live display: it mirrors it and is no screen of its own.
  EXPECT_EQ(bench.pool->spareDisplayIDs(), std::set<std::uint32_t>{firstID});
  const DisplayID behind = bench.registry->mirrorsDisplay(firstID);
  EXPECT_NE(behind, kNoDisplay);

  // Someone else brings the spare out; the recheck sets it aside again.
  LogCapture log;
  bench.registry->setMirror(firstID, kNoDisplay);
  bench.main.advance(HostVirtualDisplayPool::kRecheckDelay + 0.1);
  EXPECT_EQ(bench.registry->mirrorsDisplay(firstID), behind);
  EXPECT_EQ(log.count("came out from behind its display — setting it aside again (1 of 3)"), 1u);
  // Only so often: a spare that keeps coming out is left as it is after the third time.
  for (int i = 0; i < 3; ++i) {
    bench.registry->setMirror(firstID, kNoDisplay);
    bench.main.advance(HostVirtualDisplayPool::kRecheckDelay + 0.1);
  }
  EXPECT_EQ(log.count("setting it aside again"), 3u);
  EXPECT_EQ(bench.registry->mirrorsDisplay(firstID), kNoDisplay);

  const auto back = bench.add("dev", 1, {Size{800, 600}, 800, 600});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->displayID, firstID);
  EXPECT_EQ(bench.registry->mirrorsDisplay(firstID), kNoDisplay);
  EXPECT_TRUE(bench.pool->spareDisplayIDs().empty());
  EXPECT_EQ(bench.backend->createCount, 2);
}

TEST(HostAddedDisplays, NumbersAreSharedAndAnUnwatchedUseAsDisplayExpires) {
  AddedBench bench;
  const auto one = bench.add("a", std::nullopt, {Size{800, 600}, 800, 600});
  const auto asked = bench.add("b", 1, {Size{400, 300}, 400, 300});
  ASSERT_TRUE(one && asked);
  EXPECT_EQ(asked->key, one->key);  // up already: answered as it is
  const auto use = bench.add("b", std::nullopt, {Size{400, 300}, 400, 300}, std::nullopt, true);
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->key.number, 2);
  bench.main.advance(HostAddedDisplays::kUseAsDisplayExpiry + 0.1);
  EXPECT_FALSE(bench.added->displays.contains(use->key));
  EXPECT_TRUE(bench.added->displays.contains(one->key));
}

TEST(HostAddedDisplays, BadSizesAreRefusedAndLeaveNothingBehind) {
  AddedBench bench;
  for (const auto& shape : {VirtualDisplayShape{Size{0, 0}, 0, 0}, VirtualDisplayShape{Size{1e6, 10}, 40000, 20},
                            VirtualDisplayShape{Size{std::nan(""), 10}, 20, 20}}) {
    const auto result = bench.add("dev", std::nullopt, shape);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "This computer couldn’t create a display that size.");
  }
  EXPECT_TRUE(bench.added->displays.empty());
  EXPECT_TRUE(bench.backend->ownDisplays().empty());
  EXPECT_TRUE(bench.pool->memberDisplayIDs().empty());
  EXPECT_EQ(bench.registry->displays().size(), 1u);
}

// The desktop's windows as the census reads them; a test moves them as a window manager would.
struct CensusBench : Bench {
  std::vector<ListedWindow> shown;
  std::shared_ptr<HostAddedDisplays> added = HostAddedDisplays::make(
      {pool, registry, nullptr, std::make_shared<HostDisplayArrangement>(pool), [this] { return shown; }});
};

TEST(HostAddedDisplays, TheWindowsADisplayHeldAreNamedWhenItGoesAndTheirMovesAreLogged) {
  CensusBench bench;
  bench.shown = {{11, "Editor", DisplayRect{100, 100, 800, 600}, true},
                 {12, "Mail", DisplayRect{1800, 50, 600, 400}, true},  // mostly beyond the main screen
                 {13, "", DisplayRect{200, 200, 30, 30}, true},        // too small to count
                 {14, "Panel", DisplayRect{0, 0, 1920, 30}, false}};   // not a normal window
  const auto made = bench.run(
      bench.added->add("dev-one-key", "Phone", std::nullopt, false, {Size{1280, 800}, 2560, 1600}, std::nullopt));
  ASSERT_TRUE(made.has_value());
  const auto id = *made->displayID;
  // The desktop moves the window that hung off the main screen onto the new display.
  bench.shown[1].frame = DisplayRect{2000, 50, 600, 400};
  LogCapture madeLog;
  bench.main.advance(6);
  const std::string madeID = std::to_string(id);
  EXPECT_TRUE(madeLog.contains("TavrelMac:added dev-one-#1 made id=" + madeID + " +5s windows moved: Mail #12 1→" +
                               madeID + " — displays=[1," + madeID + "]"))
      << madeLog.lines().back();

  LogCapture removedLog;
  bench.on([&] { bench.added->remove(made->key, "removed by its device", true); });
  EXPECT_TRUE(removedLog.contains("removed (removed by its device) — forgotten, it held Mail #12 — 0 left"));
}

TEST(HostAddedDisplays, ADisplayRemovedBySomeoneElseIsLost) {
  AddedBench bench;
  LogCapture log;
  const auto made = bench.add("dev", std::nullopt, {Size{800, 600}, 800, 600});
  ASSERT_TRUE(made.has_value());
  bench.backend->endByOthers(*made->displayID);
  bench.main.runUntilIdle();
  EXPECT_TRUE(bench.added->displays.empty());
  EXPECT_EQ(log.lines("TavrelMac:added dev#1 lost").size(), 1u);
}

TEST(HostHeadlessDisplay, MadeOnlyWhenNoOwnDisplayIsOnline) {
  Bench bench;
  auto headless = HostHeadlessDisplay::make(bench.pool);
  EXPECT_FALSE(headless->isNeeded());
  EXPECT_FALSE(bench.run(headless->build()));
  bench.registry->remove(1);
  EXPECT_TRUE(headless->isNeeded());
  EXPECT_TRUE(bench.run(headless->build()));
  const auto id = headless->virtualDisplayID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(bench.record(*id)->frame, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(bench.registry->mainDisplayID(), *id);
  // Built already: nothing more is made.
  EXPECT_TRUE(bench.run(headless->build()));
  EXPECT_EQ(bench.backend->createCount, 1);
  bench.on([&] { headless->remove("a display was connected (test)"); });
  EXPECT_FALSE(headless->virtualDisplayID().has_value());
  EXPECT_TRUE(bench.backend->ownDisplays().empty());
}

TEST(HostVirtualDisplay, SerialsAreStablePerSlotAndNamesAreTrimmed) {
  EXPECT_EQ(HostVirtualDisplay::serialForSlotKey(std::string("quolm.tavrel.headless")),
            HostVirtualDisplay::serialForSlotKey(std::string("quolm.tavrel.headless")));
  EXPECT_NE(HostVirtualDisplay::serialForSlotKey(std::string("a")), 0u);
  EXPECT_EQ(HostVirtualDisplay::displayName("   "), "Tavrel");
  EXPECT_EQ(HostVirtualDisplay::displayName("Tavrel"), "Tavrel");
  EXPECT_EQ(HostVirtualDisplay::displayName(" iPad \n"), "Tavrel iPad");
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

using testing::addedOf;

using Comparison = HostCaptureVerifierPort::Comparison;

constexpr Comparison kRight{true, 100, 101, 1, 2};
constexpr Comparison kWrong{false, 40, 120, 80, 30};

// A watched capture of the main display, which the pool counts as one of its members; the
// start itself checks the capture when the pool has two or more.
void poolCapture(CaptureBench& bench, std::set<std::uint32_t> members) {
  bench.host();
  bench.neighbours.pool->members = std::move(members);
  auto viewer = bench.client("phone-a");
  ASSERT_TRUE(bench.startPinned(viewer->id)->has_value());
  bench.capture.produceFrame(CaptureBench::kMain, std::nullopt);
  bench.scheduler.runUntilIdle();
}

void check(CaptureBench& bench) {
  bench.onMain([&] { bench.manager().checkPoolCapture(bench.service->pinnedCapture); });
}

TEST(SessionCapturePool, APoolOfOneIsNeverVerifiedAndAGoodFirstLookEndsTheCheck) {
  {
    CaptureBench bench;
    poolCapture(bench, {CaptureBench::kMain});
    check(bench);
    bench.scheduler.advance(10);
    EXPECT_TRUE(bench.neighbours.verifier->compared.empty());
  }
  CaptureBench bench;
  LogCapture log;
  poolCapture(bench, {CaptureBench::kMain, 900});
  bench.neighbours.verifier->script = {kRight};
  bench.onMain([&] { bench.manager().setPoolRebuildGuard({.didNotMend = true}); });
  bench.scheduler.advance(1.4);
  EXPECT_TRUE(bench.neighbours.verifier->compared.empty()) << "the first look is 1.5 s in";
  bench.scheduler.advance(10);
  EXPECT_EQ(bench.neighbours.verifier->compared.size(), 1u);
  EXPECT_EQ(log.count("TavrelMac:vpool capture of display 1 shows it (screenshot difference 1, colour 2, look 1)"), 1u);
  EXPECT_FALSE(bench.manager().poolRebuildGuard().didNotMend);
}

TEST(SessionCapturePool, ThreeBadLooksAskForARebuildThatItsGuardsMayRefuse) {
  struct Case {
    const char* name;
    std::function<void(CaptureBench&)> before;
    const char* line;
    bool rebuilds;
  };
  const Case cases[] = {
      {"rebuilds", [](CaptureBench&) {}, "TavrelMac:vpool rebuilding every display — display 1 streams another", true},
      {"one running", [](CaptureBench& b) { b.manager().setPoolRebuildGuard({.running = true}); }, "not run — one is running",
       false},
      {"did not mend", [](CaptureBench& b) { b.manager().setPoolRebuildGuard({.didNotMend = true}); }, "the last one did not mend", false},
      {"within 600 s",
       [](CaptureBench& b) { b.manager().setPoolRebuildGuard({.lastAt = b.scheduler.wallNow() - 300}); },
       "TavrelMac:vpool rebuild did not mend display 1 — 30", false},
      {"headless",
       [](CaptureBench& b) { b.neighbours.headlessDisplay->displayID = 900; },
       "this headless Mac's stand-in is its only screen", false},
  };
  for (const auto& c : cases) {
    CaptureBench bench;
    LogCapture log;
    poolCapture(bench, {CaptureBench::kMain, 900});
    addedOf(bench)->put("phone-a", 1, 501);
    bench.onMain([&] { c.before(bench); });
    bench.neighbours.verifier->script = {kWrong, kWrong, kWrong};
    bench.scheduler.advance(2.6);
    EXPECT_EQ(log.count("does NOT show it"), 1u) << c.name;
    EXPECT_EQ(log.count("(stream mean 40, screenshot 120, difference 80, colour 30)"), 1u) << c.name;
    bench.scheduler.advance(2);
    EXPECT_EQ(log.count("TavrelMac:vpool capture of display 1 still does not show it, 2 s on"), 1u) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    bench.scheduler.advance(5);
    EXPECT_EQ(log.count("vpool rebuild done — 1 of 1 added display(s) made again"), c.rebuilds ? 1u : 0u) << c.name;
    if (c.rebuilds) {
      EXPECT_FALSE(bench.manager().poolRebuildGuard().running);
      EXPECT_EQ(bench.neighbours.journal->count("fitScreen.end every display rebuilt"), 1u);
    }
    if (std::string(c.name) == "within 600 s") {
      EXPECT_TRUE(bench.manager().poolRebuildGuard().didNotMend);
    }
  }
}

TEST(SessionCapturePool, AStreamStoppedBetweenLooksEndsTheCheckQuietly) {
  CaptureBench bench;
  LogCapture log;
  poolCapture(bench, {CaptureBench::kMain, 900});
  bench.neighbours.verifier->script = {kWrong, kWrong, kWrong};
  bench.scheduler.advance(2);
  bench.onMain([&] { bench.service->surface->stop(); });
  bench.scheduler.advance(10);
  EXPECT_EQ(bench.neighbours.verifier->compared.size(), 1u);
  EXPECT_EQ(log.count("vpool"), 0u);
}

TEST(SessionCapturePool, ARebuildMakesTheFailedDisplaysOnceMoreAfterTwoSeconds) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto& added = *addedOf(bench);
  added.put("phone-a", 1, 501);
  added.put("phone-a", 2, 502);
  added.put("phone-b", 3, 503);
  added.failures[2] = {AddedDisplays::AddFailure{}, 2};
  bench.onMain([&] { bench.manager().requestPoolRebuild(501); });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:vpool rebuild — 3 added display(s) removed"), 1u);
  EXPECT_EQ(log.count("TavrelMac:vpool rebuild — 2 of 3 made again; the rest once more in 2 s"), 1u);
  EXPECT_EQ(log.count("rebuild done"), 0u);
  bench.scheduler.advance(2);
  EXPECT_EQ(log.count("TavrelMac:vpool rebuild done — 2 of 3 added display(s) made again"), 1u);
  EXPECT_EQ(added.adds.size(), 4u) << "no third pass";
  for (const auto& removal : added.removed) EXPECT_FALSE(removal.forgetIdentity);
  EXPECT_FALSE(bench.manager().poolRebuildGuard().running);

  // No added displays at all.
  bench.onMain([&] {
    bench.manager().setPoolRebuildGuard({});
    added.displays.clear();
    bench.manager().requestPoolRebuild(501);
  });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:vpool rebuild — 0 added display(s) removed"), 1u);
  EXPECT_EQ(log.count("TavrelMac:vpool rebuild done — 0 of 0 added display(s) made again"), 1u);
}

}  // namespace
}  // namespace tavrel

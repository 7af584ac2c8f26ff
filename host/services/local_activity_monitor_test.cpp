#include "host/services/local_activity_monitor.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/presence/sim/sim_local_input_watch.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using Kind = LocalInputKind;

class LocalActivityMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor = LocalActivityMonitor::make(scheduler, watch);
    monitor->wantsArrival = [this] { return wants; };
    monitor->onLocalActivity = [this] { ++arrivals; };
  }
  // Runs `body` as a main-actor task and answers what it answered.
  template <class F>
  auto onMain(F&& body) {
    using Result = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<Result>) {
      scheduler.post(std::forward<F>(body));
      scheduler.runUntilIdle();
    } else {
      std::optional<Result> out;
      scheduler.post([&] { out = body(); });
      scheduler.runUntilIdle();
      return *out;
    }
  }
  // Delivers `events` as one batch, as the watch reads them in one go.
  void feed(std::vector<LocalInputEvent> events) {
    ASSERT_TRUE(watch->deliver(std::move(events)));
    scheduler.runUntilIdle();
  }
  std::optional<double> lastUse() {
    return onMain([&] { return monitor->lastLocalUseAt(); });
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimLocalInputWatch> watch = std::make_shared<SimLocalInputWatch>();
  std::shared_ptr<LocalActivityMonitor> monitor;
  bool wants = true;
  int arrivals = 0;
};

TEST_F(LocalActivityMonitorTest, ArmingTwiceStartsOneWatchAndDisarmingAFreeMonitorSaysNothing) {
  testing::LogCapture log;
  onMain([&] { monitor->disarm(); });
  EXPECT_TRUE(onMain([&] { return monitor->arm(); }));
  EXPECT_TRUE(onMain([&] { return monitor->arm(); }));
  EXPECT_EQ(watch->startCount(), 1);
  EXPECT_EQ(log.count("armed — watching for someone at this Mac"), 1u);
  onMain([&] { monitor->disarm(); });
  EXPECT_FALSE(watch->isStarted());
  EXPECT_EQ(log.count("localactivity disarmed"), 1u);

  watch->refuse("the X display has no XInput 2.2");
  EXPECT_FALSE(onMain([&] { return monitor->arm(); }));
  EXPECT_FALSE(onMain([&] { return monitor->hasTap(); }));
  EXPECT_TRUE(log.contains("tapCreate failed — the X display has no XInput 2.2"));
}

TEST_F(LocalActivityMonitorTest, ABurstArrivesOnceAndInjectedInputNeverCounts) {
  ASSERT_TRUE(onMain([&] { return monitor->arm(); }));
  testing::LogCapture log;
  // The host's own input, however much of it, is nobody at this computer.
  feed({{Kind::keyDown, 0, true}, {Kind::buttonDown, 0, true}, {Kind::pointerMoved, 500, true}});
  EXPECT_EQ(arrivals, 0);
  EXPECT_FALSE(lastUse());

  // Two presses read in one go are one burst: one arrival line, one call.
  feed({{Kind::keyDown}, {Kind::keyDown}, {Kind::scrolled}});
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(log.count("someone is at this Mac — key pressed"), 1u);
  EXPECT_EQ(lastUse(), scheduler.wallNow());
  // Once delivered, the next burst arrives again.
  scheduler.advance(5);
  feed({{Kind::buttonDown}});
  EXPECT_EQ(arrivals, 2);
  EXPECT_EQ(lastUse(), scheduler.wallNow());

  // Nobody waiting: the use is noted, no arrival.
  wants = false;
  scheduler.advance(5);
  feed({{Kind::keyDown}});
  EXPECT_EQ(arrivals, 2);
  EXPECT_EQ(lastUse(), scheduler.wallNow());
}

TEST_F(LocalActivityMonitorTest, ThePointerCountsOnceItHasTravelledSixtyPoints) {
  ASSERT_TRUE(onMain([&] { return monitor->arm(); }));
  const double armedAt = scheduler.wallNow();
  // 20 + 35 stay below 60: no use yet; the third move reaches it.
  feed({{Kind::pointerMoved, 20}});
  scheduler.advance(1);
  feed({{Kind::pointerMoved, 35}});
  EXPECT_FALSE(lastUse());
  EXPECT_EQ(arrivals, 0);
  scheduler.advance(1);
  feed({{Kind::pointerMoved, 5}});
  EXPECT_EQ(lastUse(), armedAt + 2);
  EXPECT_EQ(arrivals, 1);
  // The travel starts again from nothing; a click in between resets it too.
  feed({{Kind::pointerMoved, 50}, {Kind::buttonDown}, {Kind::pointerMoved, 50}});
  scheduler.advance(1);
  testing::LogCapture log;
  feed({{Kind::pointerMoved, 9}});
  EXPECT_FALSE(log.contains("pointer moved"));
  feed({{Kind::pointerMoved, 1}});
  EXPECT_TRUE(log.contains("someone is at this Mac — pointer moved"));
}

TEST_F(LocalActivityMonitorTest, StatisticsEverySecondWhileBusyAndEveryTenWhenQuiet) {
  testing::LogCapture log;
  ASSERT_TRUE(onMain([&] { return monitor->arm(); }));
  feed({{Kind::keyDown}, {Kind::pointerMoved, 12, true}});
  scheduler.advance(1.0);
  auto lines = log.matching("localactivity 1s");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("enabled=1 waiting=1 local=1 injected=1 travel=0/60 last=1s"), std::string::npos) << lines[0];
  // Quiet: nothing until ten seconds after the last line.
  scheduler.advance(9.0);
  EXPECT_EQ(log.count("localactivity 1s"), 1u);
  scheduler.advance(1.0);
  EXPECT_EQ(log.count("localactivity 1s"), 2u);

  // A watch that lost its display is reported once, and no statistics follow.
  watch->lose();
  scheduler.advance(3.0);
  EXPECT_EQ(log.count("tap's port is invalid"), 1u);
  EXPECT_EQ(log.count("localactivity 1s"), 2u);
  // Re-armed: a new watch, and its first tick writes a line at once.
  onMain([&] { monitor->disarm(); });
  ASSERT_TRUE(onMain([&] { return monitor->arm(); }));
  scheduler.advance(1.0);
  EXPECT_EQ(log.count("localactivity 1s"), 3u);
}

TEST_F(LocalActivityMonitorTest, NothingCountsWhileDisarmed) {
  ASSERT_TRUE(onMain([&] { return monitor->arm(); }));
  // Read before the disarm, delivered after it: dropped.
  onMain([&] {
    ASSERT_TRUE(watch->deliver({{Kind::keyDown}}));
    monitor->disarm();
  });
  EXPECT_EQ(arrivals, 0);
  EXPECT_FALSE(lastUse());
}

}  // namespace
}  // namespace tavrel

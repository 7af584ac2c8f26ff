#include "host/services/lock_state_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/manual_scheduler.h"
#include "platform/presence/sim/sim_screen_lock_watch.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

class LockStateMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor = LockStateMonitor::make(scheduler, watch);
    monitor->onChange = [this](bool locked) { changes.push_back(locked); };
  }
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }
  bool locked() {
    bool out = false;
    onMain([&] { out = monitor->isLocked(); });
    return out;
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimScreenLockWatch> watch = std::make_shared<SimScreenLockWatch>();
  std::shared_ptr<LockStateMonitor> monitor;
  std::vector<bool> changes;
};

TEST_F(LockStateMonitorTest, StartsWithTheStateNowAndReportsOnlyChanges) {
  testing::LogCapture log;
  watch->report(true);
  onMain([&] { monitor->start(); });
  onMain([&] { monitor->start(); });
  EXPECT_TRUE(locked());
  EXPECT_EQ(log.count("lock monitor start locked=1"), 1u);
  EXPECT_TRUE(changes.empty()) << "the starting state is no change";

  watch->report(true);
  watch->report(false);
  watch->report(false);
  watch->report(true);
  scheduler.runUntilIdle();
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
  EXPECT_EQ(log.count("lock screen unlocked"), 1u);
  EXPECT_EQ(log.count("lock screen locked"), 1u);
}

TEST_F(LockStateMonitorTest, NothingIsReportedAfterStopAndAStartReadsAfresh) {
  onMain([&] { monitor->start(); });
  // Reported just before the stop, delivered after it: dropped.
  onMain([&] {
    watch->report(true);
    monitor->stop();
  });
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(locked());
  EXPECT_FALSE(watch->isStarted());
  onMain([&] { monitor->start(); });
  EXPECT_TRUE(locked());
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace tavrel

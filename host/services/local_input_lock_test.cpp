#include "host/services/local_input_lock.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/presence/sim/sim_local_input_hold.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

class LocalInputLockTest : public ::testing::Test {
 protected:
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }
  ManualScheduler scheduler;
  std::shared_ptr<SimLocalInputHold> hold = std::make_shared<SimLocalInputHold>();
};

TEST_F(LocalInputLockTest, EngagesAndReleasesOnceEachAndSaysSo) {
  testing::LogCapture log;
  LocalInputLock lock(scheduler, hold);
  onMain([&] { lock.release(); });
  onMain([&] { lock.engage(); });
  onMain([&] { lock.engage(); });
  EXPECT_TRUE(hold->isEngaged());
  EXPECT_EQ(hold->engageCount(), 1);
  EXPECT_EQ(log.count("inputlock engaged — local keyboard and mouse held"), 1u);
  onMain([&] { lock.release(); });
  onMain([&] { lock.release(); });
  EXPECT_FALSE(hold->isEngaged());
  EXPECT_EQ(hold->releaseCount(), 1);
  EXPECT_EQ(log.count("inputlock released"), 1u);
}

TEST_F(LocalInputLockTest, ARefusedHoldLeavesTheInputFreeAndTheNextCurtainRefreshTriesAgain) {
  testing::LogCapture log;
  LocalInputLock lock(scheduler, hold);
  hold->refuse("the device \"Keyboard\" cannot be held");
  bool engaged = true;
  onMain([&] {
    lock.engage();
    engaged = lock.isEngaged();
  });
  EXPECT_FALSE(engaged);
  EXPECT_TRUE(log.contains("inputlock tapCreate failed — the device \"Keyboard\" cannot be held"));
  onMain([&] { lock.engage(); });
  EXPECT_TRUE(hold->isEngaged());
}

TEST_F(LocalInputLockTest, AStartGivesBackWhatACrashedRunLeftHeld) {
  testing::LogCapture log;
  hold->leaveBehind(3);
  LocalInputLock lock(scheduler, hold);
  EXPECT_TRUE(log.contains("inputlock gave back 3 devices held by a run that did not end cleanly"));
  LocalInputLock again(scheduler, hold);
  EXPECT_EQ(log.count("gave back"), 1u);
}

}  // namespace
}  // namespace tavrel

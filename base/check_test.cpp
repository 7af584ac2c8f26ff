#include "base/check.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

TEST(CheckDeathTest, FailedCheckNamesConditionAndMessage) {
  EXPECT_DEATH(TAVREL_CHECK(1 + 1 == 3, "arithmetic broke"), "arithmetic broke.*1 \\+ 1 == 3");
}

TEST(CheckDeathTest, DChecksAreOnInTestBuilds) {
  ASSERT_TRUE(kDChecksOn) << "the test build must keep checks on (no NDEBUG)";
  EXPECT_DEATH(TAVREL_DCHECK(false, "debug-only"), "debug-only");
}

TEST(CheckDeathTest, RequireOnAbortsOffTheQueueAndPassesOnIt) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeQueue("quolm.tavrel.check");
  bool ran = false;
  queue->post([&] {
    requireOn(*queue);
    ran = true;
  });
  scheduler.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_DEATH(requireOn(*queue), "must run on \"quolm.tavrel.check\"");
}

}  // namespace
}  // namespace tavrel

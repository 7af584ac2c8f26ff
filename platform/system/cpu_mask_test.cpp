#include "platform/system/cpu_mask.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "platform/system/cpu_mask_test_support.h"

namespace tavrel {
namespace {

TEST(CpuMask, ThreadsReachingBeyondTheCallersCoresAreBroughtBackAndOnlyThose) {
  testing::NarrowedCpuMask caller;
  if (!caller.possible()) GTEST_SKIP() << "needs two cores";
  // A thread started with the process's whole mask, as a library's worker would be.
  std::atomic<pid_t> wide{0};
  std::latch done(1);
  std::thread worker([&] {
    wide = gettid();
    done.wait();
  });
  while (wide.load() == 0) std::this_thread::yield();
  caller.apply();
  ASSERT_GE(caller.threadsOutside(), 1);

  EXPECT_EQ(CpuMask::usableCores(), 1);
  EXPECT_EQ(CpuMask::cores().size(), 1u);
  EXPECT_TRUE(CpuMask::leavesOutCores());
  EXPECT_GE(CpuMask::confineThreadsToCaller(), 1);
  const cpu_set_t moved = testing::cpuMaskOf(wide.load());
  EXPECT_TRUE(CPU_EQUAL(&caller.narrow(), &moved)) << "the wide thread now shares the caller's core";
  EXPECT_EQ(caller.threadsOutside(), 0);
  EXPECT_EQ(CpuMask::confineThreadsToCaller(), 0) << "nothing is left to move";

  done.count_down();
  worker.join();
}

TEST(CpuMask, WithTheWholeMachineNothingIsLeftOutOrMoved) {
  if (CpuMask::leavesOutCores()) GTEST_SKIP() << "this run was given a mask";
  EXPECT_EQ(CpuMask::usableCores(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(static_cast<long>(CpuMask::cores().size()), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(CpuMask::confineThreadsToCaller(), 0);
}

}  // namespace
}  // namespace tavrel

#include "platform/system/wakeful_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/system/cpu_mask.h"
#include "platform/system/cpu_mask_test_support.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

using testing::cpuMaskOf;
using testing::waitUntil;

// Long enough that no hold of these tests ends on its own on a loaded machine.
constexpr WakefulCores::Options kUntilReleased{.longestHold = std::chrono::hours(1)};

// The scheduler's state letter of one of our threads: 'R' running or runnable, 'S' asleep.
char stateOf(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

bool allIn(const WakefulCores& cores, char state) {
  const auto ids = cores.threadIds();
  if (ids.size() != static_cast<std::size_t>(CpuMask::usableCores())) return false;
  for (pid_t id : ids) {
    if (stateOf(id) != state) return false;
  }
  return true;
}

TEST(WakefulCores, AHoldKeepsOneIdlePriorityThreadSpinningOnEachOfOurCoresUntilItGoes) {
  WakefulCores cores(kUntilReleased);
  EXPECT_TRUE(cores.threadIds().empty()) << "no thread before the first hold";
  auto hold = cores.hold();
  ASSERT_TRUE(waitUntil([&] { return allIn(cores, 'R'); })) << "every core's thread spins while held";

  const cpu_set_t ours = cpuMaskOf(0);
  std::set<int> covered;
  for (pid_t id : cores.threadIds()) {
    EXPECT_EQ(sched_getscheduler(id), SCHED_IDLE) << "any other thread on the core runs first";
    const cpu_set_t mask = cpuMaskOf(id);
    ASSERT_EQ(CPU_COUNT(&mask), 1) << "pinned to one core";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        EXPECT_TRUE(CPU_ISSET(cpu, &ours)) << "core " << cpu << " is not one of ours";
        covered.insert(cpu);
      }
    }
  }
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(CPU_COUNT(&ours))) << "one thread on each core";

  hold.release();
  EXPECT_TRUE(waitUntil([&] { return allIn(cores, 'S'); })) << "released, they sleep";
  EXPECT_EQ(cores.holdsTaken(), 1u);
}

TEST(WakefulCores, OverlappingHoldsSpinUntilTheLastGoesAndAHoldCanBeTakenAgain) {
  WakefulCores cores(kUntilReleased);
  std::optional<WakefulCores::Hold> first(cores.hold());
  auto second = cores.hold();
  ASSERT_TRUE(waitUntil([&] { return allIn(cores, 'R'); }));
  first.reset();
  // One hold is still on: they are still spinning, and keep their state across a release.
  EXPECT_TRUE(allIn(cores, 'R'));
  WakefulCores::Hold moved = std::move(second);
  moved.release();
  ASSERT_TRUE(waitUntil([&] { return allIn(cores, 'S'); }));

  auto again = cores.hold();
  EXPECT_TRUE(waitUntil([&] { return allIn(cores, 'R'); })) << "a later hold wakes them again";
  EXPECT_EQ(cores.holdsTaken(), 3u);
}

TEST(WakefulCores, AHoldLongerThanTheLongestEndsOnItsOwn) {
  WakefulCores cores({.longestHold = std::chrono::milliseconds(20)});
  auto hold = cores.hold();
  EXPECT_TRUE(waitUntil([&] { return allIn(cores, 'S'); })) << "a stuck holder does not keep the cores busy";
}

TEST(WakefulCores, UnderANarrowedMaskThereIsOneThreadOnTheOneCore) {
  testing::NarrowedCpuMask narrowed;
  if (!narrowed.possible()) GTEST_SKIP() << "one core only";
  narrowed.apply();
  WakefulCores cores;
  auto hold = cores.hold();
  ASSERT_TRUE(waitUntil([&] { return cores.threadIds().size() == 1; }));
  const cpu_set_t mask = cpuMaskOf(cores.threadIds().front());
  EXPECT_TRUE(CPU_EQUAL(&mask, &narrowed.narrow()));
}

TEST(WakefulCores, GoesWhileItsThreadsSpinOrSleep) {
  {
    WakefulCores cores(kUntilReleased);
    auto hold = cores.hold();
    ASSERT_TRUE(waitUntil([&] { return allIn(cores, 'R'); }));
    hold.release();
  }
  WakefulCores neverHeld;
}

}  // namespace
}  // namespace tavrel

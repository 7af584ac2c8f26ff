#include "platform/system/priority_inheriting_mutex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system/real_time_test_support.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

// The priority the kernel runs the thread at now, boosts included (field 18 of its stat): 20
// plus its nice level for an ordinary thread, -1 minus its real-time priority for a real-time one.
int runningPriority(int thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 18 && fields >> field; ++i) {
    if (i == 18) return std::stoi(field);
  }
  return 0;
}

TEST(PriorityInheritingMutexTest, AnOrdinaryHolderRunsAtItsRealTimeWaitersPriorityUntilItLetsGo) {
  if (!testing::realTimeIsAllowed()) GTEST_SKIP() << "this process may not run a thread at real-time priority";
  PriorityInheritingMutex mutex;
  const int holder = gettid();
  const int ordinary = runningPriority(holder);
  ASSERT_GE(ordinary, 0) << "the test's thread is an ordinary one";

  mutex.lock();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    sched_param param{};
    param.sched_priority = 10;
    sched_setscheduler(0, SCHED_FIFO, &param);
    std::lock_guard lock(mutex);
    got = true;
  });
  // While the real-time thread waits, the holder runs at its priority, so that a loaded machine
  // cannot keep the holder, and with it the waiter, off the processor.
  EXPECT_TRUE(testing::waitUntil([&] { return runningPriority(holder) == -1 - 10; }, std::chrono::seconds(10)))
      << "the holder still runs at " << runningPriority(holder);
  EXPECT_FALSE(got.load());
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(runningPriority(holder), ordinary) << "the boost ends with the hold";

  // And it excludes like any mutex: two threads' increments are never lost.
  int count = 0;
  const auto add = [&] {
    for (int i = 0; i < 100'000; ++i) {
      std::lock_guard lock(mutex);
      ++count;
    }
  };
  std::thread other(add);
  add();
  other.join();
  EXPECT_EQ(count, 200'000);
}

}  // namespace
}  // namespace tavrel

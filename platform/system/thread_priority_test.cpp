#include "platform/system/thread_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

std::string callerName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Threads that stay up until the fixture goes, each telling its id once started.
struct Sleepers {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> threads;
  std::vector<int> ids;

  void start(int count) {
    for (int i = 0; i < count; ++i) {
      std::promise<int> id;
      auto started = id.get_future();
      threads.emplace_back([this, id = std::move(id)]() mutable {
        id.set_value(static_cast<int>(gettid()));
        released.wait();
      });
      ids.push_back(started.get());
    }
  }
  ~Sleepers() {
    release.set_value();
    for (auto& thread : threads) thread.join();
  }
};

// A call's threads, and theirs, are told from those another thread starts meanwhile and from
// older ones of that name; the caller keeps its name.
TEST(ThreadPriorityTest, ThreadsStartedByACallAreThoseItStarted) {
  const std::string own = callerName();
  Sleepers older, elsewhere, ours, theirs;
  // One named as the call's threads will be (the kernel keeps 15 bytes), before the call.
  pthread_setname_np(pthread_self(), "tavrel-marked-t");
  older.start(1);
  pthread_setname_np(pthread_self(), "tavrel-caller");
  std::promise<void> go, done;
  std::thread other([&] {
    go.get_future().wait();
    elsewhere.start(2);
    done.set_value();
  });
  const std::vector<int> started = ThreadPriority::threadsStartedBy(
      [&] {
        ours.start(2);
        std::thread([&] { theirs.start(1); }).join();
        go.set_value();
        done.get_future().wait();
      },
      "tavrel-marked-thread-name");
  other.join();
  EXPECT_EQ(callerName(), "tavrel-caller");
  std::vector<int> expected = ours.ids;
  expected.insert(expected.end(), theirs.ids.begin(), theirs.ids.end());
  std::ranges::sort(expected);
  EXPECT_EQ(started, expected);
  pthread_setname_np(pthread_self(), own.c_str());
}

// Lowered threads run at idle priority; they come back when the process may raise them, and
// a refusal is told otherwise.
TEST(ThreadPriorityTest, LoweredThreadsComeBackWhereTheProcessMayRaiseThem) {
  Sleepers sleepers;
  sleepers.start(2);
  ASSERT_TRUE(ThreadPriority::makeIdle(sleepers.ids));
  for (const int id : sleepers.ids) EXPECT_TRUE(ThreadPriority::isIdle(id));
  const bool reversible = ThreadPriority::idleIsReversible();
  EXPECT_EQ(ThreadPriority::makeNormal(sleepers.ids), reversible);
  for (const int id : sleepers.ids) EXPECT_EQ(ThreadPriority::isIdle(id), !reversible);
  EXPECT_TRUE(ThreadPriority::makeNormal({}));
}

// An ending process raises every idle thread it has, whoever lowered it.
TEST(ThreadPriorityTest, AllOfTheProcesssIdleThreadsComeBackTogether) {
  if (!ThreadPriority::idleIsReversible()) GTEST_SKIP() << "this process may not raise a thread from idle priority";
  Sleepers sleepers;
  sleepers.start(3);
  ASSERT_TRUE(ThreadPriority::makeIdle({sleepers.ids[0], sleepers.ids[2]}));
  ThreadPriority::makeAllNormal();
  for (const int id : sleepers.ids) EXPECT_FALSE(ThreadPriority::isIdle(id));
}

}  // namespace
}  // namespace tavrel

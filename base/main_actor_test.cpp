#include "base/main_actor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

TEST(MainActor, RunsPostsFromAnyThreadOnTheRunningThreadInOrderUntilStopped) {
  MainActor main;
  std::vector<int> ran;
  bool allOnMain = true;
  const auto mainThread = std::this_thread::get_id();
  main.post([&] { ran.push_back(0); });  // posted before run(): waits for it

  std::thread other([&] {
    for (int i = 1; i <= 100; ++i) {
      main.post([&, i] {
        allOnMain = allOnMain && main.isCurrent() && std::this_thread::get_id() == mainThread;
        ran.push_back(i);
      });
    }
    main.post([&] { main.stop(); });
  });
  main.run();
  other.join();

  ASSERT_EQ(ran.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(allOnMain);
  EXPECT_FALSE(main.isCurrent());
}

// Post order holds across threads also while a task runs: what the running task posts goes
// before what another thread posts after it, even before the task returns.
TEST(MainActor, APostFromTheRunningTaskStaysAheadOfALaterOneFromAnotherThread) {
  MainActor main;
  std::vector<std::string> ran;
  main.post([&] {
    main.post([&] { ran.push_back("posted by the task"); });
    std::thread other([&] { main.post([&] { ran.push_back("posted by another thread afterwards"); }); });
    other.join();
    main.post([&] { main.stop(); });
  });
  main.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted by the task", "posted by another thread afterwards"}));
}

TEST(MainActor, TimersFireOnTheMainThreadAndCancelledOnesNever) {
  MainActor main;
  bool cancelledRan = false;
  TimerHandle cancelled = main.postAfter(0.0, [&] { cancelledRan = true; });
  EXPECT_TRUE(cancelled.cancel());
  main.postAfter(0.0, [&] { main.stop(); });
  main.run();
  EXPECT_FALSE(cancelledRan);

  // stop() before run(): the next run() returns at once, and the one after works again.
  main.stop();
  main.run();
  bool ranAgain = false;
  main.post([&] {
    ranAgain = true;
    main.stop();
  });
  main.run();
  EXPECT_TRUE(ranAgain);
}

}  // namespace
}  // namespace tavrel

#include "base/manual_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

TEST(ManualScheduler, RunsDueTasksInDeadlineOrderWithTiesInPostOrder) {
  ManualScheduler scheduler;
  const double t0 = scheduler.now();
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name] { ran.push_back(name + "@" + std::to_string(scheduler.now() - t0)); };
  };
  scheduler.postAfter(2.0, record("c"));
  scheduler.postAfter(1.0, record("a"));
  scheduler.postAfter(1.0, record("b"));
  scheduler.post(record("now"));
  scheduler.postAfter(5.0, record("late"));

  EXPECT_EQ(scheduler.advance(3.0), 4u);
  EXPECT_EQ(ran, (std::vector<std::string>{"now@0.000000", "a@1.000000", "b@1.000000", "c@2.000000"}));
  EXPECT_DOUBLE_EQ(scheduler.now() - t0, 3.0);
  EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST(ManualScheduler, TasksPostedDuringAdvanceRunWhenTheyFallDueInsideTheWindow) {
  ManualScheduler scheduler;
  const double t0 = scheduler.now();
  std::vector<std::string> ran;
  scheduler.postAfter(1.0, [&] {
    ran.push_back("first");
    scheduler.post([&] { ran.push_back("posted@" + std::to_string(scheduler.now() - t0)); });
    scheduler.postAfter(0.5, [&] { ran.push_back("inside@" + std::to_string(scheduler.now() - t0)); });
    scheduler.postAfter(5.0, [&] { ran.push_back("outside"); });
  });
  scheduler.postAfter(1.2, [&] { ran.push_back("between@" + std::to_string(scheduler.now() - t0)); });

  scheduler.advance(2.0);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "posted@1.000000", "between@1.200000",
                                           "inside@1.500000"}));
  EXPECT_EQ(scheduler.pendingCount(), 1u);
  scheduler.advance(4.0);
  EXPECT_EQ(ran.back(), "outside");
}

TEST(ManualScheduler, RunUntilIdleRunsWhatIsReadyButNeverMovesTime) {
  ManualScheduler scheduler;
  const double t0 = scheduler.now();
  int ran = 0;
  scheduler.post([&] {
    ++ran;
    scheduler.post([&] { ++ran; });  // ready now as well
  });
  scheduler.postAfter(0.001, [&] { ran += 100; });

  EXPECT_EQ(scheduler.runUntilIdle(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(scheduler.now(), t0);
  EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST(ManualScheduler, CancelledTasksNeverRunAndStopCounting) {
  ManualScheduler scheduler;
  int ran = 0;
  TimerHandle self;
  TimerHandle first = scheduler.postAfter(1.0, [&] { ++ran; });
  self = scheduler.postAfter(2.0, [&] {
    ++ran;
    EXPECT_FALSE(self.cancel());  // cancelling itself while running is harmless
  });
  EXPECT_EQ(scheduler.pendingCount(), 2u);
  EXPECT_TRUE(first.cancel());
  EXPECT_EQ(scheduler.pendingCount(), 1u);

  EXPECT_EQ(scheduler.advance(10.0), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(self.isPending());
}

TEST(ManualScheduler, ClocksStartAtFixedValuesAndMoveTogether) {
  ManualScheduler scheduler;
  const Clock& clock = scheduler.clock();
  EXPECT_EQ(clock.wallNow(), ManualScheduler::kWallStart);
  EXPECT_EQ(clock.monotonicNow(), ManualScheduler::kMonotonicStart);
  EXPECT_EQ(clock.continuousNow(), ManualScheduler::kMonotonicStart);

  scheduler.advance(90.0);
  EXPECT_EQ(clock.wallNow(), ManualScheduler::kWallStart + 90.0);
  EXPECT_EQ(clock.monotonicNow(), ManualScheduler::kMonotonicStart + 90.0);
  EXPECT_EQ(clock.continuousNow(), ManualScheduler::kMonotonicStart + 90.0);

  // A sleeping machine: monotonic time and its timers stand still.
  bool fired = false;
  scheduler.postAfter(10.0, [&] { fired = true; });
  scheduler.suspendMachine(3600.0);
  EXPECT_EQ(clock.wallNow(), ManualScheduler::kWallStart + 3690.0);
  EXPECT_EQ(clock.continuousNow(), ManualScheduler::kMonotonicStart + 3690.0);
  EXPECT_EQ(clock.monotonicNow(), ManualScheduler::kMonotonicStart + 90.0);
  scheduler.runUntilIdle();
  EXPECT_FALSE(fired);
}

TEST(ManualScheduler, QueuesShareTheTimelineAndKnowWhichOneIsCurrent) {
  ManualScheduler scheduler("main");
  auto network = scheduler.makeQueue("quolm.tavrel.network");
  auto media = scheduler.makeQueue("quolm.tavrel.media.ab12cd34");
  EXPECT_EQ(network->label(), "quolm.tavrel.network");
  EXPECT_EQ(&network->clock(), &scheduler.clock());
  std::vector<std::string> ran;
  media->postAfter(1.0, [&] {
    ran.push_back(media->isCurrent() && !network->isCurrent() && !scheduler.isCurrent() ? "media" : "?");
  });
  network->post([&] {
    ran.push_back(network->isCurrent() ? "network" : "?");
    scheduler.post([&] { ran.push_back(scheduler.isCurrent() ? "main" : "?"); });
  });

  scheduler.advance(1.0);
  EXPECT_EQ(ran, (std::vector<std::string>{"network", "main", "media"}));
}

TEST(ManualScheduler, QueueSyncFirstRunsTheQueuesDueTasksThenTheBlockInline) {
  ManualScheduler scheduler;
  auto network = scheduler.makeQueue("quolm.tavrel.network");
  std::vector<std::string> ran;
  network->post([&] {
    // As on a real queue thread: the caller blocked in sync does not count as current here.
    ran.push_back(scheduler.isCurrent() ? "earlier on main?" : "earlier");
  });
  network->postAfter(5.0, [&] { ran.push_back("future"); });
  scheduler.post([&] {
    const int answer = network->sync([&] {
      ran.push_back(network->isCurrent() && scheduler.isCurrent() ? "block" : "?");
      network->sync([&] { ran.push_back("re-entered"); });
      return 42;
    });
    ran.push_back("answer " + std::to_string(answer));
  });

  scheduler.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"earlier", "block", "re-entered", "answer 42"}));
  EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST(ManualScheduler, SyncThatWouldDeadlockForRealAbortsTheTest) {
  // main syncs onto `a`, whose block syncs onto `b`, whose pending task syncs back onto `a`:
  // on real threads that task would wait for `a` forever.
  EXPECT_DEATH(
      {
        ManualScheduler scheduler;
        auto a = scheduler.makeQueue("quolm.tavrel.a");
        auto b = scheduler.makeQueue("quolm.tavrel.b");
        scheduler.post([&] { a->sync([&] { b->sync([] {}); }); });
        b->post([&] { a->sync([] {}); });
        scheduler.runUntilIdle();
      },
      "sync would deadlock");
}

TEST(ManualScheduler, DestroyingAQueueOrTheSchedulerDropsPendingTasks) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  {
    ManualScheduler scheduler;
    auto queue = scheduler.makeQueue("quolm.tavrel.clipboard");
    queue->postAfter(1.0, [&ran, captured] { ran = true; });
    scheduler.postAfter(1.0, [captured = std::move(captured)] {});
    queue.reset();
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

TEST(ManualScheduler, OtherThreadsMayPostWhileTheTestDrives) {
  ManualScheduler scheduler;
  int ran = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) scheduler.post([&] { ++ran; });
    });
  }
  for (auto& thread : threads) thread.join();
  scheduler.runUntilIdle();
  EXPECT_EQ(ran, 400);
}

}  // namespace
}  // namespace tavrel

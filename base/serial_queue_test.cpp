#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_pool.h"

namespace tavrel {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInPostOrderFromManyThreads) {
  ThreadPool pool(4);
  SerialQueue queue(pool, "quolm.tavrel.network");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<int> lastSeen(kThreads, -1);  // touched only by the queue's tasks
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> outOfOrder{false};
  std::atomic<bool> notCurrent{false};

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.post([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (!queue.isCurrent()) notCurrent = true;
          if (lastSeen[t] != i - 1) outOfOrder = true;
          lastSeen[t] = i;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  queue.sync([] {});  // every earlier post has run once this returns

  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(outOfOrder);
  EXPECT_FALSE(notCurrent);
  EXPECT_FALSE(queue.isCurrent());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lastSeen[t], kPerThread - 1) << "thread " << t;
}

TEST(SerialQueue, SyncRunsOnTheCallersThreadAfterEarlierTasks) {
  ThreadPool pool(2);
  SerialQueue queue(pool, "quolm.tavrel.auth");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> order;
  queue.post([&] {
    released.wait();
    order.push_back(1);
  });
  queue.post([&] { order.push_back(2); });

  std::thread releaser([&] { release.set_value(); });
  const auto caller = std::this_thread::get_id();
  const int seen = queue.sync([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(queue.isCurrent());
    order.push_back(3);
    return static_cast<int>(order.size());
  });
  releaser.join();

  EXPECT_EQ(seen, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Tasks posted after the sync still run.
  EXPECT_EQ(queue.sync([&] { return order.size(); }), 3u);
}

TEST(SerialQueue, ReenteringSyncRunsInlineAndNestedSyncsNeedNoWorker) {
  // One worker: a task of `outer` that syncs onto `inner` must not wait for a free worker,
  // and a sync back onto `outer` from inside must run inline rather than deadlock.
  ThreadPool pool(1);
  SerialQueue outer(pool, "quolm.tavrel.outer");
  SerialQueue inner(pool, "quolm.tavrel.inner");
  std::promise<std::vector<bool>> result;
  inner.post([] {});  // `inner` is busy or has work queued when the sync arrives
  outer.post([&] {
    std::vector<bool> seen;
    inner.sync([&] {
      seen.push_back(inner.isCurrent());
      seen.push_back(outer.isCurrent());  // still held by this thread
      outer.sync([&] { seen.push_back(outer.isCurrent()); });
      inner.sync([&] { seen.push_back(true); });
    });
    result.set_value(seen);
  });
  EXPECT_EQ(result.get_future().get(), (std::vector<bool>{true, true, true, true}));
}

TEST(SerialQueue, CancelledDelayedTaskIsFreedAtOnceAndNeverRuns) {
  ThreadPool pool(2);
  SerialQueue queue(pool, "quolm.tavrel.timer");
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> ran{false};
  TimerHandle handle = queue.postAfter(1000.0, [captured = std::move(captured), &ran] { ran = true; });
  EXPECT_TRUE(handle.isPending());
  EXPECT_TRUE(handle.cancel());
  EXPECT_FALSE(handle.cancel());
  EXPECT_FALSE(handle.isPending());
  EXPECT_TRUE(watch.expired());

  std::promise<bool> fired;
  queue.postAfter(0, [&] { fired.set_value(queue.isCurrent()); });
  EXPECT_TRUE(fired.get_future().get());
  EXPECT_FALSE(ran);
}

TEST(SerialQueue, DestructionWaitsForTheRunningTask) {
  ThreadPool pool(2);
  auto queue = std::make_unique<SerialQueue>(pool, "quolm.tavrel.capture");
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  queue->post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  started.get_future().wait();

  bool finishedWhenDestroyed = false;
  std::thread destroyer([&] {
    queue.reset();
    finishedWhenDestroyed = finished;
  });
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finishedWhenDestroyed);
}

TEST(SerialQueue, DestructionDropsTasksAndTimersNotYetStarted) {
  ThreadPool pool(1);
  // Keep the only worker busy so that nothing of `queue` can start.
  SerialQueue blocker(pool, "quolm.tavrel.blocker");
  std::promise<void> started;
  std::promise<void> release;
  blocker.post([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();

  auto queue = std::make_unique<SerialQueue>(pool, "quolm.tavrel.clipboard");
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> ran{false};
  queue->post([&ran, captured] { ran = true; });
  const TimerHandle timer = queue->postAfter(1000.0, [captured = std::move(captured)] {});
  queue.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer.isPending());
  release.set_value();
  blocker.sync([] {});
  EXPECT_FALSE(ran);
}

TEST(SerialQueue, MayBeDestroyedFromItsOwnTaskOrSyncBlock) {
  ThreadPool pool(2);
  auto fromTask = std::make_unique<SerialQueue>(pool, "quolm.tavrel.session.ab12cd34");
  std::promise<void> destroyed;
  fromTask->post([&] {
    fromTask.reset();
    destroyed.set_value();
  });
  destroyed.get_future().wait();
  EXPECT_EQ(fromTask, nullptr);

  auto fromSync = std::make_unique<SerialQueue>(pool, "quolm.tavrel.session.ef56ab78");
  fromSync->post([] {});
  fromSync->sync([&] { fromSync.reset(); });
  EXPECT_EQ(fromSync, nullptr);
}

TEST(SerialQueue, WeakPostsAfterDestructionAreDropped) {
  ThreadPool pool(1);
  auto queue = pool.makeQueue("quolm.tavrel.gone");
  WeakExecutor weak = queue->weak();
  EXPECT_TRUE(weak.isAlive());
  std::promise<void> ran;
  EXPECT_TRUE(weak.post([&] { ran.set_value(); }));
  ran.get_future().wait();

  queue.reset();
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  EXPECT_FALSE(weak.isAlive());
  EXPECT_FALSE(weak.post([captured = std::move(captured)] {}));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(weak.postAfter(1.0, [] {}).isPending());
}

// A queue left behind when its pool ends is a fault of its holder: the check names the queue
// so that the holder can be found.
TEST(SerialQueue, OneThatOutlivesItsPoolIsNamedByTheCheck) {
  EXPECT_DEATH(
      {
        auto pool = std::make_unique<ThreadPool>(1);
        auto ended = pool->makeQueue("quolm.tavrel.ended");
        auto held = pool->makeQueue("quolm.tavrel.held");
        ended.reset();
        pool.reset();
      },
      "a SerialQueue outlived its ThreadPool: quolm.tavrel.held \\(");
}

}  // namespace
}  // namespace tavrel

#include "platform/video/codec_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

TEST(CodecWorkerTest, RunsJobsInOrderOnItsOwnThread) {
  CodecWorker worker("test-worker");
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(worker.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  ASSERT_TRUE(worker.waitIdle());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 50);
  EXPECT_FALSE(worker.isCurrent());
}

TEST(CodecWorkerTest, StopWaitsForTheRunningJobAndDropsTheRest) {
  CodecWorker worker("test-worker");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  ASSERT_TRUE(worker.post([&] {
    started.set_value();
    released.wait();
    finished = true;
  }));
  auto token = std::make_shared<int>(0);
  bool laterRan = false;
  ASSERT_TRUE(worker.post([&laterRan, token] { laterRan = true; }));
  token.reset();
  started.get_future().wait();

  auto stopper = std::async(std::launch::async, [&] {
    worker.stop();
    return finished.load();
  });
  // Let the running job end only once stop() is under way.
  while (!worker.isStopped()) std::this_thread::yield();
  release.set_value();
  EXPECT_TRUE(stopper.get());  // stop returned only after the running job ended
  EXPECT_FALSE(laterRan);
  EXPECT_TRUE(worker.isStopped());
  EXPECT_FALSE(worker.post([] {}));
  EXPECT_FALSE(worker.waitIdle());
}

TEST(CodecWorkerTest, FromInsideAJobWaitingIsRefusedAndStopEndsAfterThatJob) {
  CodecWorker worker("test-worker");
  std::promise<bool> waited;
  std::promise<void> stopped;
  bool laterRan = false;
  ASSERT_TRUE(worker.post([&] {
    waited.set_value(worker.waitIdle());
    worker.post([&] { laterRan = true; });
    worker.stop();
    stopped.set_value();
  }));
  EXPECT_FALSE(waited.get_future().get());
  stopped.get_future().wait();
  worker.stop();
  EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace tavrel

#include "base/await_posted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/serial_queue.h"
#include "base/thread_pool.h"

namespace tavrel {
namespace {

// The wait ends once what was posted before it has run, and gives up at its bound while a task
// ahead of it still holds the queue, without waiting for that task.
TEST(AwaitPosted, EndsWhenEarlierTasksHaveRunOrAtItsBound) {
  ThreadPool pool(2);
  auto queue = pool.makeQueue("await.posted.test");
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) queue->post([&] { ++ran; });
  EXPECT_TRUE(awaitPosted(*queue, 20.0));
  EXPECT_EQ(ran.load(), 100);

  std::promise<void> release;
  std::promise<void> holding;
  queue->post([&, gate = release.get_future().share()] {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  EXPECT_FALSE(awaitPosted(*queue, 0.0));
  release.set_value();
  EXPECT_TRUE(awaitPosted(*queue, 20.0));
}

}  // namespace
}  // namespace tavrel

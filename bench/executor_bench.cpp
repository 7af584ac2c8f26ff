// Posts per second through a SerialQueue on the shared pool, against the plainest
// alternative: one worker thread draining a deque under a mutex and a condition variable.
// Each iteration posts a batch, then waits until the batch has run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/serial_queue.h"
#include "base/thread_pool.h"

namespace {

constexpr int kBatch = 1000;

class MutexQueue {
 public:
  MutexQueue() : worker_([this] { loop(); }) {}
  ~MutexQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

  void post(tavrel::Closure task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void waitIdle() {
    std::promise<void> done;
    post([&] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<tavrel::Closure> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

tavrel::SerialQueue& sharedQueue() {
  static tavrel::ThreadPool pool(2);
  static tavrel::SerialQueue queue(pool, "quolm.tavrel.bench");
  return queue;
}

MutexQueue& sharedMutexQueue() {
  static MutexQueue queue;
  return queue;
}

void BM_SerialQueuePost(benchmark::State& state) {
  auto& queue = sharedQueue();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.post([&counter] { ++counter; });
    queue.sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueuePost)->UseRealTime();
BENCHMARK(BM_SerialQueuePost)->Threads(4)->UseRealTime();

void BM_MutexConditionQueuePost(benchmark::State& state) {
  auto& queue = sharedMutexQueue();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.post([&counter] { ++counter; });
    queue.waitIdle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MutexConditionQueuePost)->UseRealTime();
BENCHMARK(BM_MutexConditionQueuePost)->Threads(4)->UseRealTime();

}  // namespace

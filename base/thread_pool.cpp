#include "base/thread_pool.h"

#include <pthread.h>

#include <algorithm>

#include "base/check.h"
#include "base/serial_queue.h"

namespace tavrel {

std::size_t ThreadPool::defaultThreadCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

ThreadPool::ThreadPool(std::size_t threadCount) : work_(asio::make_work_guard(io_)) {
  threadCount = std::max<std::size_t>(threadCount, 1);
  threads_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tavrel-pool");
      io_.run();
    });
  }
}

ThreadPool::~ThreadPool() {
  TAVREL_CHECK(liveQueues_.load() == 0, "a SerialQueue outlived its ThreadPool");
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

std::unique_ptr<SerialExecutor> ThreadPool::makeQueue(std::string label) {
  return std::make_unique<SerialQueue>(*this, std::move(label));
}

}  // namespace tavrel

#include "base/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/check.h"
#include "base/serial_queue.h"

namespace tavrel {

std::size_t ThreadPool::defaultThreadCount() {
  // The cores this process may run on (a cpuset or an affinity mask may leave some out), not
  // all the machine has: more workers than cores only take turns.
  std::size_t cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::clamp<std::size_t>(cores, 2, 8);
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
  // Work still queued or running on the pool may hold the last reference to a queue (a stop
  // that finishes on its own queue, a close handed to a backend queue): the threads serve it
  // for a little while before the check. A queue that is still held after that truly outlives
  // the pool.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto anyLive = [this] {
    std::lock_guard lock(liveMutex_);
    return !liveQueues_.empty();
  };
  while (anyLive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (anyLive()) {
    const std::string message = "a SerialQueue outlived its ThreadPool: " + liveQueueLabels();
    TAVREL_CHECK(false, message);
  }
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

void ThreadPool::queueMade(const SerialQueue* queue, std::string_view label) {
  std::lock_guard lock(liveMutex_);
  liveQueues_.emplace(queue, std::string(label));
}

void ThreadPool::queueEnded(const SerialQueue* queue) {
  std::lock_guard lock(liveMutex_);
  liveQueues_.erase(queue);
}

std::string ThreadPool::liveQueueLabels() {
  std::lock_guard lock(liveMutex_);
  std::string labels;
  for (const auto& [queue, label] : liveQueues_) {
    if (!labels.empty()) labels += ", ";
    labels += label;
  }
  return labels;
}

std::unique_ptr<SerialExecutor> ThreadPool::makeQueue(std::string label) {
  return std::make_unique<SerialQueue>(*this, std::move(label));
}

}  // namespace tavrel

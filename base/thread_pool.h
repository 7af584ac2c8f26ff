#pragma once

#include <asio.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/executor.h"

namespace tavrel {

class SerialQueue;

// The shared pool of worker threads under every SerialQueue of the program, over one
// asio::io_context. Tasks reach it through queues (and asio I/O completions through
// ioContext()); threads are named "tavrel-pool".
//
// Lifetime: the pool must outlive every queue made on it (debug builds assert this).
// Destroying it stops the workers after the tasks they are running and drops everything
// still pending.
class ThreadPool final : public QueueFactory {
 public:
  // Between 2 and 8 workers, following the cores the process may run on.
  static std::size_t defaultThreadCount();

  explicit ThreadPool(std::size_t threadCount = defaultThreadCount());
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // A new SerialQueue on this pool.
  std::unique_ptr<SerialExecutor> makeQueue(std::string label) override;

  std::size_t threadCount() const { return threads_.size(); }

  // For asio I/O objects (sockets, resolvers) that should run on this pool. Their completion
  // handlers run on any pool thread: hop onto the owning SerialQueue with post() before
  // touching its state.
  asio::io_context& ioContext() { return io_; }

 private:
  friend class SerialQueue;
  void queueMade(const SerialQueue* queue, std::string_view label);
  void queueEnded(const SerialQueue* queue);
  // The labels of the queues still alive, for the message when one outlives the pool.
  std::string liveQueueLabels();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex liveMutex_;
  std::map<const SerialQueue*, std::string> liveQueues_;
};

}  // namespace tavrel

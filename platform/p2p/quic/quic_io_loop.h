#pragma once

#include <asio.hpp>

#include <atomic>
#include <shared_mutex>
#include <thread>

#include "base/executor.h"

namespace tavrel::quic {

// The one thread on which an endpoint's QUIC state lives. ngtcp2 and GnuTLS objects are not
// thread-safe, so every connection of an endpoint is touched only here; callers elsewhere
// post work and are answered through FirstAnswer.
class QuicIoLoop {
 public:
  QuicIoLoop();
  ~QuicIoLoop();
  QuicIoLoop(const QuicIoLoop&) = delete;
  QuicIoLoop& operator=(const QuicIoLoop&) = delete;

  asio::io_context& io() { return io_; }
  bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

  // From any thread. Once the loop stopped, the closure is destroyed on the caller's thread
  // (its producers answer with their fallback) and false is returned.
  bool post(Closure work);

  // Stops the thread after the work it is running, then runs whatever was posted before the
  // stop on the calling thread (every object it touches is closed by then, so it fails fast).
  // Never from the loop itself. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_mutex aliveMutex_;
  bool alive_ = true;
  std::atomic<std::thread::id> threadId_;
  std::thread thread_;
};

}  // namespace tavrel::quic

#include "platform/p2p/quic/quic_io_loop.h"

#include <pthread.h>

#include <mutex>

#include "base/check.h"

namespace tavrel::quic {

QuicIoLoop::QuicIoLoop() : work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    threadId_.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "tavrel-quic");
    io_.run();
  });
}

QuicIoLoop::~QuicIoLoop() { stop(); }

bool QuicIoLoop::post(Closure work) {
  std::shared_lock lock(aliveMutex_);
  if (!alive_) {
    lock.unlock();
    work = nullptr;
    return false;
  }
  asio::post(io_, std::move(work));
  return true;
}

void QuicIoLoop::stop() {
  {
    std::unique_lock lock(aliveMutex_);
    if (!alive_) return;
    alive_ = false;
  }
  TAVREL_CHECK(!isCurrent(), "a QUIC loop cannot stop itself");
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  threadId_.store(std::this_thread::get_id());
  io_.restart();
  io_.poll();
  threadId_.store(std::thread::id());
}

}  // namespace tavrel::quic

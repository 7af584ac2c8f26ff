#include "platform/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <utility>

namespace tavrel {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() { stopWaiting(); }

void StopSignals::stopWaiting() {
  if (!waiter_.joinable()) return;
  {
    std::lock_guard lock(lock_);
    ending_ = true;
  }
  ended_.notify_all();
  // A signal aimed at the waiting thread itself wakes its sigwait; the flag says it is ours.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

void StopSignals::waitThen(std::function<void(int)> onStop) { waitThen(std::move(onStop), -1, nullptr); }

void StopSignals::waitThen(std::function<void(int)> onStop, double deadline, std::function<void()> onOverdue) {
  assert(!waiter_.joinable());
  waiter_ = std::thread([this, onStop = std::move(onStop), deadline, onOverdue = std::move(onOverdue)] {
    const sigset_t set = stopSignalSet();
    int received = 0;
    sigwait(&set, &received);
    if (ending_) return;
    onStop(received);
    if (deadline < 0) return;
    std::unique_lock lock(lock_);
    if (ended_.wait_for(lock, std::chrono::duration<double>(deadline), [this] { return ending_.load(); })) return;
    lock.unlock();
    if (onOverdue) onOverdue();
    ::_exit(1);
  });
}

}  // namespace tavrel

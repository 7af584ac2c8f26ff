#include "platform/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <utility>

#include "platform/system/thread_priority.h"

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

void StopSignals::orderlyStopEnded(std::function<void()> onOverdue) {
  {
    std::lock_guard lock(lock_);
    stopEnded_ = true;
    onEndOverdue_ = std::move(onOverdue);
  }
  // What is left (joining threads, the end itself) waits on every thread: none may be idle.
  ThreadPriority::makeAllNormal();
}

void StopSignals::waitThen(std::function<void(int)> onStop, double deadline, std::function<void()> onOverdue) {
  assert(!waiter_.joinable());
  waiter_ = std::thread([this, onStop = std::move(onStop), deadline, onOverdue = std::move(onOverdue)] {
    const sigset_t set = stopSignalSet();
    int received = 0;
    sigwait(&set, &received);
    if (ending_) return;
    {
      // Under the lock: once orderlyStopEnded() has returned, `onStop` (which reaches objects
      // the program is about to destroy) never runs. A signal after that only starts the clock
      // on what is left of the end.
      std::lock_guard lock(lock_);
      if (!stopEnded_) onStop(received);
    }
    if (deadline < 0) return;
    std::unique_lock lock(lock_);
    if (ended_.wait_for(lock, std::chrono::duration<double>(deadline), [this] { return ending_.load(); })) return;
    // The orderly stop itself overran: the program ends without the rest of it. Once it had
    // ended, only the letting go of memory and threads overran, which the system does anyway.
    const bool orderly = stopEnded_;
    const std::function<void()> overdue = orderly ? onEndOverdue_ : onOverdue;
    lock.unlock();
    if (overdue) overdue();
    // The process ends once each of its threads has run again: idle ones could hold it.
    ThreadPriority::makeAllNormal();
    ::_exit(orderly ? 0 : 1);
  });
}

}  // namespace tavrel

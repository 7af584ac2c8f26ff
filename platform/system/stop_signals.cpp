#include "platform/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>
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
  ending_ = true;
  // A signal aimed at the waiting thread itself wakes its sigwait; the flag says it is ours.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

void StopSignals::waitThen(std::function<void(int)> onStop) {
  assert(!waiter_.joinable());
  waiter_ = std::thread([this, onStop = std::move(onStop)] {
    const sigset_t set = stopSignalSet();
    int received = 0;
    sigwait(&set, &received);
    if (!ending_) onStop(received);
  });
}

}  // namespace tavrel

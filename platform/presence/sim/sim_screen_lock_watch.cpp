#include "platform/presence/sim/sim_screen_lock_watch.h"

namespace tavrel {

bool SimScreenLockWatch::start(Executor& executor, Handler handler) {
  stop();
  std::lock_guard lock(mutex_);
  executor_ = executor.weak();
  handler_ = std::make_shared<Handler>(std::move(handler));
  live_ = std::make_shared<std::atomic<bool>>(true);
  return locked_;
}

void SimScreenLockWatch::stop() {
  std::lock_guard lock(mutex_);
  if (live_) *live_ = false;
  live_.reset();
  handler_.reset();
}

void SimScreenLockWatch::report(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
  if (!handler_) return;
  executor_.post([handler = handler_, live = live_, locked] {
    if (*live) (*handler)(locked);
  });
}

bool SimScreenLockWatch::isStarted() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

}  // namespace tavrel

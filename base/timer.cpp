#include "base/timer.h"

#include <algorithm>
#include <cmath>

namespace tavrel {

void OneShotTimer::schedule(double after, Closure callback) {
  TimerHandle handle = executor_.postAfter(after, std::move(callback));
  {
    std::lock_guard lock(mutex_);
    std::swap(handle_, handle);
  }
  handle.cancel();
}

void OneShotTimer::cancel() {
  TimerHandle handle;
  {
    std::lock_guard lock(mutex_);
    std::swap(handle_, handle);
  }
  handle.cancel();
}

bool OneShotTimer::isScheduled() const {
  std::lock_guard lock(mutex_);
  return handle_.isPending();
}

// One schedule() of a RepeatingTimer. A new schedule() makes a new State, so a tick of the
// old timing that is already running cannot re-arm it.
struct RepeatingTimer::State {
  State(Executor& executor, double start, double interval, Closure callback)
      : executor(executor), start(start), interval(interval), callback(std::move(callback)) {}

  static void arm(const std::shared_ptr<State>& self, double delay) {
    TimerHandle handle = self->executor.postAfter(delay, [self] { fire(self); });
    std::unique_lock lock(self->mutex);
    if (!self->active) {
      lock.unlock();
      handle.cancel();
      return;
    }
    self->handle = std::move(handle);
  }

  static void fire(const std::shared_ptr<State>& self) {
    {
      std::lock_guard lock(self->mutex);
      if (!self->active) return;
    }
    // Only this executor's ticks touch the callback, and they never overlap.
    self->callback();
    double delay;
    {
      std::lock_guard lock(self->mutex);
      if (!self->active) return;
      const double now = self->executor.clock().monotonicNow();
      ++self->tick;
      if (self->start + self->tick * self->interval < now) {
        // Late by more than a tick: skip to the first tick still ahead.
        self->tick = static_cast<std::uint64_t>(std::ceil((now - self->start) / self->interval));
        while (self->start + self->tick * self->interval < now) ++self->tick;
      }
      delay = self->start + self->tick * self->interval - now;
    }
    arm(self, delay);
  }

  void stop() {
    TimerHandle pending;
    {
      std::lock_guard lock(mutex);
      active = false;
      std::swap(pending, handle);
    }
    pending.cancel();
  }

  Executor& executor;
  const double start;
  const double interval;
  Closure callback;
  std::mutex mutex;
  bool active = true;
  std::uint64_t tick = 0;
  TimerHandle handle;
};

void RepeatingTimer::schedule(double after, double interval, Closure callback) {
  constexpr double kShortestInterval = 0.001;
  if (!(interval >= kShortestInterval)) interval = kShortestInterval;
  after = detail::clampDelay(after);
  auto state = std::make_shared<State>(executor_, executor_.clock().monotonicNow() + after, interval,
                                       std::move(callback));
  std::shared_ptr<State> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(state_, state);
  }
  if (previous) previous->stop();
  State::arm(state, after);
}

void RepeatingTimer::cancel() {
  std::shared_ptr<State> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(state_, nullptr);
  }
  if (previous) previous->stop();
}

bool RepeatingTimer::isScheduled() const {
  std::lock_guard lock(mutex_);
  if (!state_) return false;
  std::lock_guard stateLock(state_->mutex);
  return state_->active;
}

}  // namespace tavrel

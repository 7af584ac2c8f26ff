#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/executor.h"

namespace tavrel {

// A timer that fires once on an executor. schedule() replaces any pending firing. All
// members are safe from any thread and from inside the callback; the callback runs on the
// executor. Destroying the timer cancels it (a callback already running on another thread
// finishes; capture a weak_ptr of the owner, not `this`, if the owner may die meanwhile).
//
// The executor must outlive the timer's schedule() calls.
class OneShotTimer {
 public:
  explicit OneShotTimer(Executor& executor) : executor_(executor) {}
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void schedule(double after, Closure callback);
  void cancel();
  // True from schedule() until the callback starts or the timer is cancelled.
  bool isScheduled() const;

 private:
  Executor& executor_;
  mutable std::mutex mutex_;
  TimerHandle handle_;
};

// A timer that fires every `interval` seconds on an executor, first after `after` seconds.
//
// Ticks are planned from the start time, not from when the previous callback ran, so a late
// callback does not shift the ticks after it; ticks missed entirely (the executor was busy
// past them) are skipped, not run in a burst. Intervals shorter than 1 ms are raised to 1 ms.
//
// cancel() is safe from any thread; from inside the callback it stops the timer for good (no
// further tick). schedule() from inside the callback restarts it with the new timing.
// Destroying the timer cancels it.
class RepeatingTimer {
 public:
  explicit RepeatingTimer(Executor& executor) : executor_(executor) {}
  ~RepeatingTimer() { cancel(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void schedule(double after, double interval, Closure callback);
  void cancel();
  bool isScheduled() const;

 private:
  struct State;
  Executor& executor_;
  std::shared_ptr<State> state_;
  mutable std::mutex mutex_;
};

}  // namespace tavrel

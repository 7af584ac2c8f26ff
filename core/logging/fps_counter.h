#pragma once

#include "core/logging/sliding_window_counter.h"

namespace tavrel {

// Events (frames) per second over a sliding window (1 s unless a checked `CounterWindow` says
// otherwise). Fed by `tick()` from capture and decode paths on any thread.
class FPSCounter {
 public:
  explicit FPSCounter(CounterWindow window = CounterWindow::oneSecond(), const Clock& clock = Clock::system())
      : window_(window, clock) {}

  void tick() { window_.add(1); }
  double fps() const { return window_.rate(); }
  void reset() { window_.reset(); }
  double windowSeconds() const { return window_.windowSeconds(); }

 private:
  SlidingWindowCounter window_;
};

}  // namespace tavrel

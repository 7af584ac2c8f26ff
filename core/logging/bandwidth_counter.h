#pragma once

#include <cstdint>

#include "core/logging/sliding_window_counter.h"

namespace tavrel {

// Bytes per second over a sliding window (1 s unless a checked `CounterWindow` says
// otherwise). Fed by `add(bytes)` from send paths on any thread, read by a statistics timer.
class BandwidthCounter {
 public:
  explicit BandwidthCounter(CounterWindow window = CounterWindow::oneSecond(), const Clock& clock = Clock::system())
      : window_(window, clock) {}

  // Amounts of 0 or less change nothing.
  void add(std::int64_t bytes) { window_.add(bytes); }
  double bytesPerSecond() const { return window_.rate(); }
  double megabitsPerSecond() const { return bytesPerSecond() * 8.0 / 1'000'000.0; }
  void reset() { window_.reset(); }
  double windowSeconds() const { return window_.windowSeconds(); }

 private:
  SlidingWindowCounter window_;
};

}  // namespace tavrel

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

#include "base/clock.h"

namespace tavrel {

enum class CounterWindowError {
  notFinite,  // NaN or infinite
  tooShort,   // zero, negative, or under a millisecond
};

std::string_view describe(CounterWindowError error);

// The length of a rate counter's sliding window. Only a finite window of at least 1 ms can be
// made: a window of zero or less would divide by zero in every reading, and a vanishingly
// short one would overflow the bucket numbers.
class CounterWindow {
 public:
  static constexpr double minimumSeconds = 0.001;

  static std::expected<CounterWindow, CounterWindowError> make(double seconds);
  // The window every caller of the host uses.
  static CounterWindow oneSecond() { return CounterWindow(1.0); }

  double seconds() const { return seconds_; }
  bool operator==(const CounterWindow&) const = default;

 private:
  explicit CounterWindow(double seconds) : seconds_(seconds) {}
  double seconds_;
};

// The shared engine of `BandwidthCounter` and `FPSCounter`: 20 buckets over the window, each
// slot stamped with the number of the bucket it holds, reused by overwriting. Two fixed arrays,
// no queue of time stamps, so feeding is constant time and never allocates.
class SlidingWindowCounter {
 public:
  static constexpr int bucketCount = 20;

  explicit SlidingWindowCounter(CounterWindow window, const Clock& clock = Clock::system());
  SlidingWindowCounter(const SlidingWindowCounter&) = delete;
  SlidingWindowCounter& operator=(const SlidingWindowCounter&) = delete;

  // Amounts of 0 or less change nothing.
  void add(std::int64_t amount);
  // Sum of the current bucket and the 19 before it, divided by 19 whole buckets plus the
  // elapsed part of the current one.
  double rate() const;
  void reset();

  double windowSeconds() const { return window_.seconds(); }

 private:
  std::int64_t bucketOf(double t) const;

  const CounterWindow window_;
  const double bucketSeconds_;
  const Clock* clock_;
  mutable std::mutex lock_;
  std::array<std::int64_t, bucketCount> totals_{};
  std::array<std::int64_t, bucketCount> ticks_{};
};

}  // namespace tavrel

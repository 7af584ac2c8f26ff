#include "core/logging/sliding_window_counter.h"

#include <cmath>
#include <limits>

namespace tavrel {
namespace {

constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();

std::size_t slotOf(std::int64_t bucket) {
  const std::int64_t n = SlidingWindowCounter::bucketCount;
  return static_cast<std::size_t>(((bucket % n) + n) % n);
}

}  // namespace

std::string_view describe(CounterWindowError error) {
  switch (error) {
    case CounterWindowError::notFinite:
      return "the counter window is not a finite number of seconds";
    case CounterWindowError::tooShort:
      return "the counter window must be at least one millisecond";
  }
  return "invalid counter window";
}

std::expected<CounterWindow, CounterWindowError> CounterWindow::make(double seconds) {
  if (!std::isfinite(seconds)) return std::unexpected(CounterWindowError::notFinite);
  if (!(seconds >= minimumSeconds)) return std::unexpected(CounterWindowError::tooShort);
  return CounterWindow(seconds);
}

SlidingWindowCounter::SlidingWindowCounter(CounterWindow window, const Clock& clock)
    : window_(window), bucketSeconds_(window.seconds() / bucketCount), clock_(&clock) {
  ticks_.fill(kEmpty);
}

std::int64_t SlidingWindowCounter::bucketOf(double t) const {
  return static_cast<std::int64_t>(std::floor(t / bucketSeconds_));
}

void SlidingWindowCounter::add(std::int64_t amount) {
  if (amount <= 0) return;
  const std::int64_t bucket = bucketOf(clock_->wallNow());
  const std::size_t slot = slotOf(bucket);
  std::lock_guard guard(lock_);
  if (ticks_[slot] != bucket) {
    ticks_[slot] = bucket;
    totals_[slot] = 0;
  }
  totals_[slot] += amount;
}

double SlidingWindowCounter::rate() const {
  const double t = clock_->wallNow();
  const std::int64_t bucket = bucketOf(t);
  std::int64_t sum = 0;
  {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < totals_.size(); ++i) {
      if (ticks_[i] != kEmpty && ticks_[i] > bucket - bucketCount) sum += totals_[i];
    }
  }
  const double span = bucketSeconds_ * (bucketCount - 1) + (t - static_cast<double>(bucket) * bucketSeconds_);
  return span > 0 ? static_cast<double>(sum) / span : 0.0;
}

void SlidingWindowCounter::reset() {
  std::lock_guard guard(lock_);
  totals_.fill(0);
  ticks_.fill(kEmpty);
}

}  // namespace tavrel

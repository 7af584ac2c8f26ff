#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrel {

// When this host last handed an input event to the desktop. A watch of the person at the
// computer that cannot see which device an event came from (a compositor's idle time restarts
// on every event alike) tells the host's own input by it. Safe from any thread.
class InjectionStamp {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The desktop has just taken an event.
  void note() { note(std::chrono::steady_clock::now()); }
  void note(TimePoint at) { nanos_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  // None before the first event.
  std::optional<TimePoint> last() const {
    const auto nanos = nanos_.load(std::memory_order_relaxed);
    if (nanos == kNever) return std::nullopt;
    return TimePoint(TimePoint::duration(nanos));
  }

 private:
  static constexpr TimePoint::rep kNever = INT64_MIN;
  std::atomic<TimePoint::rep> nanos_{kNever};
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <mutex>

namespace tavrel {

// Count, mean, maximum and stalls of millisecond samples per reporting period. Fed from
// capture, send and scheduling paths on any thread; drained by a statistics timer.
class LatencyMeter {
 public:
  struct Window {
    std::int64_t count = 0;
    double meanMs = 0;
    double maxMs = 0;
    std::int64_t stalls = 0;
    bool isQuiet() const { return count == 0; }
    bool operator==(const Window&) const = default;
  };

  // A sample above the threshold is a stall; a threshold of 0 or less counts no stalls.
  explicit LatencyMeter(double stallThresholdMs) : stallThresholdMs_(stallThresholdMs) {}
  LatencyMeter(const LatencyMeter&) = delete;
  LatencyMeter& operator=(const LatencyMeter&) = delete;

  void note(double ms);
  // Records the gap since the previous call as a sample when it is under 0.5 s. Longer gaps
  // (a pause, a stopped stream) only restart the measuring. `t` is in seconds on any clock
  // the caller keeps consistent; 0 is taken as "no previous call".
  void noteInterval(double t);
  Window drain();
  void reset();

  double stallThresholdMs() const { return stallThresholdMs_; }

 private:
  void record(double ms);  // under lock_

  const double stallThresholdMs_;
  std::mutex lock_;
  std::int64_t count_ = 0;
  double total_ = 0;
  double maxValue_ = 0;
  std::int64_t stalls_ = 0;
  double lastInterval_ = 0;
};

}  // namespace tavrel

#include "core/logging/latency_meter.h"

namespace tavrel {

void LatencyMeter::record(double ms) {
  ++count_;
  total_ += ms;
  if (ms > maxValue_) maxValue_ = ms;
  if (stallThresholdMs_ > 0 && ms > stallThresholdMs_) ++stalls_;
}

void LatencyMeter::note(double ms) {
  std::lock_guard guard(lock_);
  record(ms);
}

void LatencyMeter::noteInterval(double t) {
  std::lock_guard guard(lock_);
  const double previous = lastInterval_;
  lastInterval_ = t;
  if (previous > 0 && t - previous < 0.5) record((t - previous) * 1000.0);
}

LatencyMeter::Window LatencyMeter::drain() {
  std::lock_guard guard(lock_);
  const Window window{count_, count_ > 0 ? total_ / static_cast<double>(count_) : 0.0, maxValue_, stalls_};
  count_ = 0;
  total_ = 0;
  maxValue_ = 0;
  stalls_ = 0;
  // lastInterval_ stays: the next period's first interval is measured from this one's last call.
  return window;
}

void LatencyMeter::reset() {
  std::lock_guard guard(lock_);
  count_ = 0;
  total_ = 0;
  maxValue_ = 0;
  stalls_ = 0;
  lastInterval_ = 0;
}

}  // namespace tavrel

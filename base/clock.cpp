#include "base/clock.h"

#include <time.h>

namespace tavrel {
namespace {

double read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public Clock {
 public:
  double wallNow() const override { return read(CLOCK_REALTIME) - kReferenceDateOffset; }
  double monotonicNow() const override { return read(CLOCK_MONOTONIC); }
  double continuousNow() const override { return read(CLOCK_BOOTTIME); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace tavrel

#include "relay/refusal_log_budget.h"

namespace tavrel::relay {

void RefusalLogBudget::roll(double now) {
  if (started_ && now - windowStart_ < window_) return;
  started_ = true;
  windowStart_ = now;
  logged_ = 0;
  unreported_ += leftOut_;
  leftOut_ = 0;
}

bool RefusalLogBudget::admit(double now, bool sourceHasShare) {
  roll(now);
  if (!sourceHasShare || logged_ >= burst_) {
    ++leftOut_;
    return false;
  }
  ++logged_;
  return true;
}

int RefusalLogBudget::takeLeftOut(double now) {
  roll(now);
  const int count = unreported_;
  unreported_ = 0;
  return count;
}

}  // namespace tavrel::relay

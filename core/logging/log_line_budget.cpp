#include "core/logging/log_line_budget.h"

#include <utility>

namespace tavrel {

LogLineBudget::Admission LogLineBudget::admit(double now) {
  Admission admission;
  if (!started_ || now - windowStart_ >= window_) {
    admission.leftOut = std::exchange(leftOut_, 0);
    started_ = true;
    windowStart_ = now;
    logged_ = 0;
  }
  if (logged_ >= burst_) {
    ++leftOut_;
    return admission;
  }
  ++logged_;
  admission.log = true;
  return admission;
}

int LogLineBudget::takeLeftOut() { return std::exchange(leftOut_, 0); }

}  // namespace tavrel

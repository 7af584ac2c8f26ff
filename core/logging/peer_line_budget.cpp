#include "core/logging/peer_line_budget.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

bool PeerLineBudget::admit() { return admit(clock_.monotonicNow()); }

bool PeerLineBudget::admit(double now) {
  LogLineBudget::Admission admission;
  {
    std::lock_guard lock(lock_);
    admission = budget_.admit(now);
  }
  if (admission.leftOut > 0) {
    TavrelLogSink::emit("TavrelMac: %d more %@ lines not logged", admission.leftOut, kind_);
  }
  return admission.log;
}

}  // namespace tavrel

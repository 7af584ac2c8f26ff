#include "host/session/idle_memory_trim.h"

#include "base/check.h"

namespace tavrel {

IdleMemoryTrim::IdleMemoryTrim(Executor& executor, Callbacks callbacks)
    : executor_(executor), callbacks_(std::move(callbacks)), timer_(executor) {}

void IdleMemoryTrim::clientLeft(std::size_t clientsLeft) {
  requireOn(executor_);
  if (clientsLeft == 0) {
    if (callbacks_.keepFreed) callbacks_.keepFreed(false);
    if (callbacks_.dropPreparations) callbacks_.dropPreparations();
  }
  trimNow();
  if (clientsLeft > 0) return;
  idleSince_ = executor_.clock().monotonicNow();
  // The timer lives in this object, so its ticks never outlive it.
  timer_.schedule(kInterval, kInterval, [this] {
    trimNow();
    if (executor_.clock().monotonicNow() - idleSince_ >= kIdleSpan - 1e-9) timer_.cancel();
  });
}

void IdleMemoryTrim::clientArrived() {
  requireOn(executor_);
  timer_.cancel();
  if (callbacks_.keepFreed) callbacks_.keepFreed(true);
}

void IdleMemoryTrim::trimNow() {
  if (callbacks_.trim) callbacks_.trim();
}

}  // namespace tavrel

#include "host/session/idle_memory_trim.h"

#include "base/check.h"

namespace tavrel {

IdleMemoryTrim::IdleMemoryTrim(Executor& executor, std::function<void()> trim)
    : executor_(executor), trim_(std::move(trim)), timer_(executor) {}

void IdleMemoryTrim::clientLeft(std::size_t clientsLeft) {
  requireOn(executor_);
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
}

void IdleMemoryTrim::trimNow() {
  if (trim_) trim_();
}

}  // namespace tavrel

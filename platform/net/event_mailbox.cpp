#include "platform/net/event_mailbox.h"

#include <utility>

namespace tavrel {

void EventMailbox::open(WeakExecutor executor) {
  std::lock_guard lock(mutex_);
  if (opened_ || isClosed()) return;
  executor_ = std::move(executor);
  opened_ = true;
  if (!items_.empty()) scheduleLocked();
}

void EventMailbox::push(Closure event) {
  Closure refused;
  {
    std::lock_guard lock(mutex_);
    if (isClosed()) {
      // Owners stop pushing once they closed the mailbox; should one slip through, it is
      // dropped rather than kept (it may own the owner, which would then never be freed).
      refused = std::move(event);
    } else {
      items_.push_back(std::move(event));
      if (opened_) scheduleLocked();
    }
  }
}

void EventMailbox::scheduleLocked() {
  if (scheduled_) return;
  scheduled_ = true;
  // The pump task owns only the mailbox, so dropping it (executor gone) runs no user code.
  executor_.post([self = shared_from_this()] { self->pump(); });
}

std::vector<Closure> EventMailbox::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_release);
  return std::exchange(items_, {});
}

void EventMailbox::pump() {
  for (;;) {
    std::vector<Closure> batch;
    {
      std::lock_guard lock(mutex_);
      if (isClosed() || items_.empty()) {
        scheduled_ = false;
        return;
      }
      batch.swap(items_);
    }
    for (auto& event : batch) {
      if (isClosed()) break;
      event();
    }
  }
}

}  // namespace tavrel

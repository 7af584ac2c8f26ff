#include "platform/cursor/cursor_change_relay.h"

#include <utility>

namespace tavrel {

void CursorChangeRelay::start(Executor& executor, std::function<void()> onChange) {
  auto watch = std::make_shared<Watch>();
  watch->executor = executor.weak();
  watch->onChange = std::move(onChange);
  std::lock_guard lock(lock_);
  if (watch_) watch_->live = false;
  watch_ = std::move(watch);
}

void CursorChangeRelay::stop() {
  std::lock_guard lock(lock_);
  if (watch_) watch_->live = false;
  watch_.reset();
}

bool CursorChangeRelay::active() const {
  std::lock_guard lock(lock_);
  return watch_ != nullptr;
}

void CursorChangeRelay::changed() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(lock_);
    watch = watch_;
  }
  if (!watch || watch->pending.exchange(true)) return;
  watch->executor.post([watch] {
    watch->pending = false;
    if (watch->live) watch->onChange();
  });
}

}  // namespace tavrel

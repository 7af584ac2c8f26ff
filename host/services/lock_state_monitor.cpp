#include "host/services/lock_state_monitor.h"

#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<LockStateMonitor> LockStateMonitor::make(Executor& main, std::shared_ptr<ScreenLockWatch> watch) {
  return std::shared_ptr<LockStateMonitor>(new LockStateMonitor(main, std::move(watch)));
}

bool LockStateMonitor::isLocked() const {
  requireOn(main_);
  return locked_;
}

void LockStateMonitor::start() {
  requireOn(main_);
  if (started_) return;
  started_ = true;
  locked_ = watch_->start(main_, [weak = weak_from_this()](bool locked) {
    if (auto self = weak.lock(); self && self->started_) self->apply(locked);
  });
  TavrelLogSink::emit("TavrelMac:lock monitor start locked=%d", locked_ ? 1 : 0);
}

void LockStateMonitor::stop() {
  requireOn(main_);
  if (!started_) return;
  started_ = false;
  watch_->stop();
}

void LockStateMonitor::apply(bool locked) {
  if (locked == locked_) return;
  locked_ = locked;
  TavrelLogSink::emit("TavrelMac:lock screen %@", std::string(locked ? "locked" : "unlocked"));
  if (onChange) onChange(locked);
}

}  // namespace tavrel

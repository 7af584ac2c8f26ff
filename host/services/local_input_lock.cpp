#include "host/services/local_input_lock.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

LocalInputLock::LocalInputLock(Executor& main, std::shared_ptr<LocalInputHold> hold)
    : main_(main), hold_(std::move(hold)) {
  if (const int given = hold_->giveBackLeftBehind(); given > 0) {
    TavrelLogSink::emit("TavrelMac:inputlock gave back %d devices held by a run that did not end cleanly", given);
  }
}

void LocalInputLock::engage() {
  requireOn(main_);
  if (engaged_) return;
  if (auto held = hold_->engage(); !held) {
    TavrelLogSink::emit("TavrelMac:inputlock tapCreate failed — %@", held.error());
    return;
  }
  engaged_ = true;
  TavrelLogSink::emit("TavrelMac:inputlock engaged — local keyboard and mouse held");
}

void LocalInputLock::release() {
  requireOn(main_);
  if (!engaged_) return;
  hold_->release();
  engaged_ = false;
  TavrelLogSink::emit("TavrelMac:inputlock released");
}

bool LocalInputLock::isEngaged() const {
  requireOn(main_);
  return engaged_;
}

}  // namespace tavrel

#include "platform/presence/sim/sim_local_input_hold.h"

#include <utility>

namespace tavrel {

std::expected<void, std::string> SimLocalInputHold::engage() {
  std::lock_guard lock(mutex_);
  if (engaged_) return {};
  if (!refusal_.empty()) return std::unexpected(std::exchange(refusal_, {}));
  engaged_ = true;
  ++engages_;
  return {};
}

void SimLocalInputHold::release() {
  std::lock_guard lock(mutex_);
  if (!engaged_) return;
  engaged_ = false;
  ++releases_;
}

bool SimLocalInputHold::isEngaged() const {
  std::lock_guard lock(mutex_);
  return engaged_;
}

int SimLocalInputHold::giveBackLeftBehind() {
  std::lock_guard lock(mutex_);
  return std::exchange(leftBehind_, 0);
}

void SimLocalInputHold::refuse(std::string reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

void SimLocalInputHold::leaveBehind(int devices) {
  std::lock_guard lock(mutex_);
  leftBehind_ = devices;
}

int SimLocalInputHold::engageCount() const {
  std::lock_guard lock(mutex_);
  return engages_;
}

int SimLocalInputHold::releaseCount() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

}  // namespace tavrel

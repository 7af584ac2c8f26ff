#include "platform/presence/sim/sim_local_input_watch.h"

namespace tavrel {

std::expected<void, std::string> SimLocalInputWatch::start(Executor& executor, Handler handler) {
  stop();
  std::lock_guard lock(mutex_);
  if (!refusal_.empty()) return std::unexpected(std::exchange(refusal_, {}));
  executor_ = executor.weak();
  handler_ = std::make_shared<Handler>(std::move(handler));
  live_ = std::make_shared<std::atomic<bool>>(true);
  alive_ = true;
  ++starts_;
  return {};
}

void SimLocalInputWatch::stop() {
  std::lock_guard lock(mutex_);
  if (live_) *live_ = false;
  live_.reset();
  handler_.reset();
  alive_ = false;
}

bool SimLocalInputWatch::isAlive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

bool SimLocalInputWatch::deliver(std::vector<LocalInputEvent> events) {
  std::lock_guard lock(mutex_);
  if (!handler_ || !alive_) return false;
  executor_.post([handler = handler_, live = live_, events = std::move(events)] {
    if (*live) (*handler)(events);
  });
  return true;
}

void SimLocalInputWatch::refuse(std::string reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

void SimLocalInputWatch::lose() {
  std::lock_guard lock(mutex_);
  alive_ = false;
}

bool SimLocalInputWatch::isStarted() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

int SimLocalInputWatch::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace tavrel

#include "base/subscriber_list.h"

#include <algorithm>

namespace tavrel {

namespace subscriber_list_detail {

void Registry::add(std::shared_ptr<Slot> slot) {
  std::lock_guard lock(lock_);
  auto next = std::make_shared<Slots>(*slots_);
  next->push_back(std::move(slot));
  slots_ = std::move(next);
}

void Registry::remove(const Slot* slot) {
  std::shared_ptr<const Slots> previous;  // released after the lock: it may hold the last callback
  std::lock_guard lock(lock_);
  auto next = std::make_shared<Slots>(*slots_);
  std::erase_if(*next, [slot](const std::shared_ptr<Slot>& held) { return held.get() == slot; });
  previous = std::exchange(slots_, std::move(next));
}

std::shared_ptr<const Slots> Registry::current() const {
  std::lock_guard lock(lock_);
  return slots_;
}

std::size_t Registry::size() const {
  std::lock_guard lock(lock_);
  return slots_->size();
}

}  // namespace subscriber_list_detail

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    end();
    registry_ = std::move(other.registry_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Subscription::end() {
  if (!slot_) return;
  slot_->live.store(false, std::memory_order_release);
  if (auto registry = registry_.lock()) registry->remove(slot_.get());
  registry_.reset();
  slot_.reset();
}

}  // namespace tavrel

#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrel {

namespace subscriber_list_detail {

// One subscriber's place: live until its subscription ends.
struct Slot {
  virtual ~Slot() = default;
  std::atomic<bool> live{true};
};

using Slots = std::vector<std::shared_ptr<Slot>>;

// The places of one list, shared by the list and its subscriptions. Copy on write: a delivery
// takes the current set under the lock and walks it with the lock released.
class Registry {
 public:
  void add(std::shared_ptr<Slot> slot);
  void remove(const Slot* slot);
  std::shared_ptr<const Slots> current() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Slots> slots_ = std::make_shared<const Slots>();
};

}  // namespace subscriber_list_detail

// A subscriber's hold on its place in a SubscriberList; ending it (or dropping the handle)
// takes the subscriber out. Any thread; one handle is not shared between threads.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<subscriber_list_detail::Registry> registry,
               std::shared_ptr<subscriber_list_detail::Slot> slot)
      : registry_(std::move(registry)), slot_(std::move(slot)) {}
  ~Subscription() { end(); }
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // No delivery reaches the subscriber once this returns, except a call already under way,
  // which finishes on its own thread: this never waits for it. A producer delivers on its own
  // thread (a capture's), and the main actor ends subscriptions: waiting here would block the
  // main actor on that thread, or deadlock a subscriber that ends itself.
  void end();
  bool active() const { return slot_ && slot_->live.load(std::memory_order_acquire); }

 private:
  std::weak_ptr<subscriber_list_detail::Registry> registry_;
  std::shared_ptr<subscriber_list_detail::Slot> slot_;
};

// The subscribers a producer delivers to, each called in subscription order on the
// delivering thread. No lock is held while a subscriber runs, so a subscriber may subscribe,
// end subscriptions (its own included) or deliver again. A subscription ended during a
// delivery is skipped by the rest of it and by every later one; one made during a delivery
// hears the next. Deliveries from several threads may run at once, and then so may the calls
// of one subscriber.
template <typename... Args>
class SubscriberList {
 public:
  using Subscriber = std::function<void(Args...)>;

  SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
    auto slot = std::make_shared<TypedSlot>(std::move(subscriber));
    registry_->add(slot);
    return Subscription(registry_, std::move(slot));
  }

  void deliver(Args... args) const {
    const auto slots = registry_->current();
    for (const auto& slot : *slots) {
      if (!slot->live.load(std::memory_order_acquire)) continue;
      static_cast<const TypedSlot&>(*slot).call(args...);
    }
  }

  // Subscriptions not ended.
  std::size_t size() const { return registry_->size(); }

 private:
  struct TypedSlot final : subscriber_list_detail::Slot {
    explicit TypedSlot(Subscriber subscriber) : call(std::move(subscriber)) {}
    const Subscriber call;
  };

  std::shared_ptr<subscriber_list_detail::Registry> registry_ = std::make_shared<subscriber_list_detail::Registry>();
};

}  // namespace tavrel

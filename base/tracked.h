#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavrel {

// Keeps an observer registered while it lives; destroying (or reset()) removes it.
class TrackedObservation {
 public:
  TrackedObservation() = default;
  explicit TrackedObservation(std::function<void()> remove) : remove_(std::move(remove)) {}
  TrackedObservation(TrackedObservation&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
  TrackedObservation& operator=(TrackedObservation&& other) noexcept {
    if (this != &other) {
      reset();
      remove_ = std::exchange(other.remove_, {});
    }
    return *this;
  }
  TrackedObservation(const TrackedObservation&) = delete;
  TrackedObservation& operator=(const TrackedObservation&) = delete;
  ~TrackedObservation() { reset(); }

  void reset() {
    if (auto remove = std::exchange(remove_, {})) remove();
  }

 private:
  std::function<void()> remove_;
};

// A value that tells its observers when it changes: what a window reads and redraws from.
//
// Writing follows one rule: a value of a type with equality is compared with the stored one,
// and an equal write is stored silently; a type without equality notifies on every write;
// changing the value in place (mutate) always notifies. Pointers compare by identity, so a
// task or timer kept as a shared_ptr notifies only when another one is stored.
//
// Not thread-safe: the owner keeps every read and write on one executor (the main actor for
// the session service) and observers run there, synchronously, after the value is stored.
template <class T>
class Tracked {
 public:
  using Observer = std::function<void()>;

  Tracked() = default;
  explicit Tracked(T value) : value_(std::move(value)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  // Stores `value`; returns whether observers were notified.
  bool set(T value) {
    if constexpr (std::equality_comparable<T>) {
      if (value_ == value) {
        value_ = std::move(value);
        return false;
      }
    }
    value_ = std::move(value);
    notify();
    return true;
  }

  // Changes the value in place (inserting into a set, erasing from a table); always notifies.
  template <class F>
  decltype(auto) mutate(F&& change) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      change(value_);
      notify();
    } else {
      auto result = change(value_);
      notify();
      return result;
    }
  }

  // Every notification so far; a cheap way for tests and views to see whether anything changed.
  std::uint64_t changeCount() const { return changes_; }

  // Observing does not change the value, so a read-only view may be observed.
  [[nodiscard]] TrackedObservation observe(Observer observer) const {
    const std::uint64_t id = nextObserverID_++;
    observers_->push_back({id, std::move(observer)});
    std::weak_ptr<std::vector<Entry>> weak = observers_;
    return TrackedObservation([weak, id] {
      auto list = weak.lock();
      if (!list) return;
      std::erase_if(*list, [id](const Entry& entry) { return entry.id == id; });
    });
  }

 private:
  struct Entry {
    std::uint64_t id;
    Observer observer;
  };

  void notify() {
    ++changes_;
    if (observers_->empty()) return;
    // An observer may register or remove observers, so walk a copy.
    const auto snapshot = *observers_;
    for (const auto& entry : snapshot) entry.observer();
  }

  T value_{};
  std::uint64_t changes_ = 0;
  mutable std::uint64_t nextObserverID_ = 1;
  std::shared_ptr<std::vector<Entry>> observers_ = std::make_shared<std::vector<Entry>>();
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tavrel {

namespace detail {
struct CancellationState;
}

class CancellationToken;

// Unregisters an onCancel callback when destroyed (or reset). Move-only.
//
// If cancel() is running on another thread at that moment, the callback may still be running
// or about to run once; callbacks therefore own what they touch (a shared_ptr or weak_ptr),
// never a raw pointer to the registration's owner.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  ~CancellationRegistration() { reset(); }

  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

// The observing side of a cancellation. Copyable, cheap, safe from any thread. A default
// token is never cancelled.
class CancellationToken {
 public:
  CancellationToken() = default;

  bool isCancelled() const;

  // Calls `callback` once when the source is cancelled, on the thread that calls cancel(),
  // inside that call: keep it short and non-blocking (post to an executor for real work).
  // If already cancelled, calls it at once on this thread and returns an empty registration.
  [[nodiscard]] CancellationRegistration onCancel(std::move_only_function<void()> callback) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CancellationState> state_;
};

// The owning side. Copies share one state. cancel() is idempotent and safe from any thread.
class CancellationSource {
 public:
  CancellationSource();

  // Returns true for the call that cancelled it. Runs the callbacks on this thread.
  bool cancel() const;
  bool isCancelled() const;
  CancellationToken token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

namespace detail {
struct CancellationState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
};
}  // namespace detail

}  // namespace tavrel

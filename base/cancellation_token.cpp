#include "base/cancellation_token.h"

#include <utility>

namespace tavrel {

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationRegistration::reset() {
  std::move_only_function<void()> callback;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    if (auto it = state->callbacks.find(id_); it != state->callbacks.end()) {
      callback = std::move(it->second);
      state->callbacks.erase(it);
    }
  }
  state_.reset();
  id_ = 0;
  // `callback` dies outside the lock: it may own things whose teardown touches this token.
}

bool CancellationToken::isCancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationRegistration CancellationToken::onCancel(std::move_only_function<void()> callback) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      const auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancellationRegistration(state_, id);
    }
  }
  callback();
  return {};
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

bool CancellationSource::cancel() const {
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
  return true;
}

bool CancellationSource::isCancelled() const { return token().isCancelled(); }

}  // namespace tavrel

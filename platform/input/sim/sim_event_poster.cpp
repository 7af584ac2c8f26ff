#include "platform/input/sim/sim_event_poster.h"

#include <utility>

namespace tavrel {

SimEventPoster::SimEventPoster(const Clock& clock) : clock_(clock) {}

std::expected<InjectedEventTag, InputPostError> SimEventPoster::source() {
  std::lock_guard lock(mutex_);
  if (!sourceMade_) {
    ++sourceAttempts_;
    if (!sourceAvailable_) return std::unexpected(InputPostError::sourceUnavailable);
    sourceMade_ = true;
  }
  return InjectedEventTag{{1}};
}

std::expected<void, InputPostError> SimEventPoster::post(const InputEvent& event) {
  if (auto made = source(); !made) return std::unexpected(made.error());
  std::lock_guard lock(mutex_);
  if (auto* mouse = std::get_if<MouseEvent>(&event)) cursor_ = mouse->location;
  if (auto* warp = std::get_if<CursorWarp>(&event)) cursor_ = warp->location;
  posted_.push_back(Posted{clock_.monotonicNow(), event, InjectedEventTag::value});
  return {};
}

std::optional<InputPoint> SimEventPoster::cursorLocation() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void SimEventPoster::setSourceAvailable(bool available) {
  std::lock_guard lock(mutex_);
  sourceAvailable_ = available;
  if (!available) sourceMade_ = false;
}

void SimEventPoster::setCursorLocation(std::optional<InputPoint> location) {
  std::lock_guard lock(mutex_);
  cursor_ = location;
}

std::vector<SimEventPoster::Posted> SimEventPoster::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<SimEventPoster::Posted> SimEventPoster::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(posted_, {});
}

int SimEventPoster::sourceAttempts() const {
  std::lock_guard lock(mutex_);
  return sourceAttempts_;
}

}  // namespace tavrel

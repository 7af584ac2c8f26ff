#include "platform/presence/sim/sim_focus_hold.h"

#include <algorithm>
#include <utility>

namespace tavrel {

std::optional<FocusedWindow> SimFocusHold::focusedWindow() {
  std::lock_guard guard(lock_);
  return focused_;
}

std::optional<double> SimFocusHold::secondsSinceLastInput() {
  std::lock_guard guard(lock_);
  return idle_;
}

bool SimFocusHold::showsOwnWindow() {
  std::lock_guard guard(lock_);
  return showsOwn_;
}

bool SimFocusHold::park() {
  std::lock_guard guard(lock_);
  parkedFrom_ = focused_;
  keyPressed_ = false;
  focused_ = FocusedWindow{parkingWindow, ownPid, "tavrel"};
  return true;
}

bool SimFocusHold::isParked() {
  std::lock_guard guard(lock_);
  return focused_ && focused_->window == parkingWindow;
}

bool SimFocusHold::takeKeyPress() {
  std::lock_guard guard(lock_);
  return std::exchange(keyPressed_, false);
}

bool SimFocusHold::giveTo(std::uint64_t window) {
  std::lock_guard guard(lock_);
  if (std::ranges::find(closed_, window) != closed_.end()) {
    // The parking window lets go all the same; the focus is nobody's.
    focused_.reset();
    return false;
  }
  if (parkedFrom_ && parkedFrom_->window == window) {
    focused_ = parkedFrom_;
  } else {
    focused_ = FocusedWindow{window, std::nullopt, ""};
  }
  return true;
}

void SimFocusHold::focus(std::optional<FocusedWindow> window) {
  std::lock_guard guard(lock_);
  focused_ = std::move(window);
}

void SimFocusHold::setIdle(std::optional<double> seconds) {
  std::lock_guard guard(lock_);
  idle_ = seconds;
}

void SimFocusHold::setShowsOwnWindow(bool shows) {
  std::lock_guard guard(lock_);
  showsOwn_ = shows;
}

void SimFocusHold::close(std::uint64_t window) {
  std::lock_guard guard(lock_);
  closed_.push_back(window);
  if (focused_ && focused_->window == window) focused_.reset();
}

void SimFocusHold::pressKey() {
  std::lock_guard guard(lock_);
  idle_ = 0.0;
  // Keys reach the parking window only while it has the focus.
  if (focused_ && focused_->window == parkingWindow) keyPressed_ = true;
}

}  // namespace tavrel

#pragma once

#include <algorithm>
#include <chrono>

namespace tavrel {

// When a capture may take its next frame while the screen keeps changing. Frames keep to a
// grid of the frame interval: a wake-up that comes late moves that frame only, not every later
// one (timing each frame from the last grab, with wake-ups a little late, held 60 fps near 57).
// A frame more than an interval late starts a new grid, and two grabs are never closer than
// half an interval, so a late frame is not followed by a burst. A screen that was still for a
// while is grabbed at once when it changes.
class FrameGrid {
 public:
  using Clock = std::chrono::steady_clock;

  // The earliest time of the next grab for frames `interval` apart.
  Clock::time_point nextDue(Clock::duration interval) const {
    if (!grabbed_) return Clock::time_point{};
    return std::max(lastSlot_ + interval, lastGrab_ + interval / 2);
  }

  void grabbed(Clock::time_point now, Clock::duration interval) {
    const auto slot = lastSlot_ + interval;
    lastSlot_ = grabbed_ && now - slot < interval ? slot : now;
    lastGrab_ = now;
    grabbed_ = true;
  }

 private:
  bool grabbed_ = false;
  Clock::time_point lastSlot_{};
  Clock::time_point lastGrab_{};
};

}  // namespace tavrel

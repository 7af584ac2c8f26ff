#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/presence/focus_hold.h"

namespace tavrel {

// A desktop's focus in memory: the test says which window has it, how long the computer has
// been idle and which windows exist; parking moves the focus to window `parkingWindow`.
class SimFocusHold final : public FocusHold {
 public:
  static constexpr std::uint64_t parkingWindow = 1;
  static constexpr std::int32_t ownPid = 4242;

  std::optional<FocusedWindow> focusedWindow() override;
  std::optional<double> secondsSinceLastInput() override;
  bool showsOwnWindow() override;
  std::int32_t ownProcessID() override { return ownPid; }
  bool park() override;
  bool isParked() override;
  bool takeKeyPress() override;
  bool giveTo(std::uint64_t window) override;

  // --- the test's side ---
  void focus(std::optional<FocusedWindow> window);
  void setIdle(std::optional<double> seconds);
  void setShowsOwnWindow(bool shows);
  // The window closes: it can no longer be given the focus (and loses it).
  void close(std::uint64_t window);
  // A key press: input now, and a press in the parking window while it has the focus.
  void pressKey();

 private:
  mutable std::mutex lock_;
  std::optional<FocusedWindow> focused_;
  std::optional<double> idle_ = 0.0;
  bool showsOwn_ = false;
  bool keyPressed_ = false;
  std::optional<FocusedWindow> parkedFrom_;
  std::vector<std::uint64_t> closed_;
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrel {

// The window that has the keyboard focus, and whose program it is.
struct FocusedWindow {
  std::uint64_t window = 0;
  std::optional<std::int32_t> pid;
  // The program's class name, else its window title; empty when it has neither.
  std::string name;
  bool operator==(const FocusedWindow&) const = default;
};

// Parks the desktop's keyboard focus in a window of this program that nobody sees, so the
// window that had it learns it is no longer in front (programs that hold their notifications
// back while focused send them again), and gives it back. Keys pressed while parked reach the
// parking window and nothing else. Called from one executor; answers the state as of the call.
class FocusHold {
 public:
  virtual ~FocusHold() = default;

  // None when no window has the focus.
  virtual std::optional<FocusedWindow> focusedWindow() = 0;
  // Seconds since the last input of any kind at this computer; none where it cannot be read.
  virtual std::optional<double> secondsSinceLastInput() = 0;
  // Whether a window of this program other than the parking one is shown.
  virtual bool showsOwnWindow() = 0;
  // This program's process identifier.
  virtual std::int32_t ownProcessID() = 0;

  // Moves the focus into the parking window; false when it could not.
  virtual bool park() = 0;
  // Whether the parking window still has the focus.
  virtual bool isParked() = 0;
  // Whether a key was pressed in the parking window since the last call or park().
  virtual bool takeKeyPress() = 0;
  // Gives the focus to `window`; false when that window is gone (then nothing moves).
  virtual bool giveTo(std::uint64_t window) = 0;
};

enum class FocusHoldKind : std::uint8_t { simulated, x11 };

// simulated: a SimFocusHold. x11: the X display `displayName` ($DISPLAY when empty); null when
// it does not open.
std::shared_ptr<FocusHold> makeFocusHold(FocusHoldKind kind, const std::string& displayName = {});

}  // namespace tavrel

#pragma once

// Header only: the tests that use it link the platform library; tavrel_testing does not.

#include <cstddef>

#include "platform/input/event_poster.h"
#include "tests/support/accessibility_desktop.h"
#include "tests/support/wayland_paint_app.h"

namespace tavrel::testing {

// How a test shows that a WaylandPaintApp's window hears a new remote-desktop session.
enum class SeatPriming {
  pointer,             // a motion, until the window reports one
  pointerAndKeyboard,  // a motion and a Shift tap, until the window reports both
  click,               // a left click (which gives the window the keyboard focus), until it reports the release
};

// A headless mutter has no input devices of its own: the seat gets its pointer and keyboard
// with a remote-desktop session's, and what the session sends before the window has taken up
// the new devices is lost. Posts through `poster`, near `at` (moved one point right each
// attempt), until the window reports it; false when it never does.
inline bool primeWaylandSeat(EventPoster& poster, const WaylandPaintApp& app, SeatPriming priming, InputPoint at,
                             int attempts = 20) {
  constexpr std::uint16_t kShiftKeyCode = 56;
  constexpr double kAttemptSeconds = 0.5;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::size_t from = app.lines().size();
    MouseEvent mouse;
    mouse.location = {at.x + attempt, at.y};
    if (priming == SeatPriming::click) {
      mouse.type = MouseEventType::leftDown;
      const bool down = poster.post(mouse).has_value();
      mouse.type = MouseEventType::leftUp;
      const bool up = poster.post(mouse).has_value();
      if (down && up && app.awaitPrefix("release 1 ", from, kAttemptSeconds)) return true;
      continue;
    }
    mouse.type = MouseEventType::moved;
    bool posted = poster.post(mouse).has_value();
    if (priming == SeatPriming::pointerAndKeyboard) {
      KeyEvent key;
      key.keyCode = kShiftKeyCode;
      key.down = true;
      posted = poster.post(key).has_value() && posted;
      key.down = false;
      posted = poster.post(key).has_value() && posted;
    }
    if (!posted || !app.awaitPrefix("motion ", from, kAttemptSeconds)) continue;
    if (priming == SeatPriming::pointer || app.awaitLine("key Shift_L", from, kAttemptSeconds)) return true;
  }
  return false;
}

// The same for the accessibility test application on Wayland, whose window becomes the active
// one (and takes the keyboard) once a click of the session reaches it: clicks at `at` until it
// says so.
inline bool primeAccessibilityApp(EventPoster& poster, const AccessibilityDesktop& desktop, InputPoint at,
                                  int attempts = 20) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    MouseEvent mouse;
    mouse.location = {at.x + attempt, at.y};
    mouse.type = MouseEventType::leftDown;
    const bool down = poster.post(mouse).has_value();
    mouse.type = MouseEventType::leftUp;
    const bool up = poster.post(mouse).has_value();
    if (down && up && desktop.awaitLine("clicked", 0.5)) return true;
  }
  return false;
}

}  // namespace tavrel::testing

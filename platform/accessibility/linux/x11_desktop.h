#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "platform/display/display_registry.h"

typedef struct _XDisplay Display;

namespace tavrel {

using X11Window = std::uint64_t;

// The desktop's top-level windows as an X client sees them, through the window manager's
// hints (EWMH) when one runs and by acting on the windows directly when none does: the
// active window, each window's process, class, frame and state, and the requests to
// iconify, close, move, resize, maximise and make a window full screen.
//
// Thread-safe: one connection behind a lock; every call answers the server's state after a
// round trip.
//
// It lives with the accessibility backend, whose tree is made of these windows; the workspace
// backend, the area above, shares the same connection.
class X11Desktop {
 public:
  // Null when the server cannot be reached. `displayName` empty: $DISPLAY.
  static std::shared_ptr<X11Desktop> open(const std::string& displayName);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  const std::string& displayName() const { return displayName_; }
  bool hasWindowManager();
  // The window manager's number of desktops (_NET_NUMBER_OF_DESKTOPS); none without one.
  std::optional<int> desktopCount();

  // The window manager's active window, else the top-level window holding the input focus.
  std::optional<X11Window> activeWindow();
  // The managed windows, bottom first; without a window manager the root's children that
  // name their process.
  std::vector<X11Window> clientWindows();
  // The top-level window at a point of the root window.
  std::optional<X11Window> windowAt(double x, double y);

  bool exists(X11Window window);
  std::optional<ProcessID> pid(X11Window window);
  // WM_CLASS's class part.
  std::optional<std::string> windowClass(X11Window window);
  // Whether people switch to it: a normal or dialog window not kept off the task bar.
  bool isNormal(X11Window window);
  std::optional<DisplayRect> frame(X11Window window);
  bool isMinimized(X11Window window);
  bool isFullScreen(X11Window window);

  // Requests; true when sent.
  bool iconify(X11Window window);
  bool close(X11Window window);
  // Shows the window (un-minimised), raises it and gives it the keyboard: the window manager's
  // activation request, or done on the window itself when no window manager runs.
  bool activate(X11Window window);
  bool setFullScreen(X11Window window, bool on);
  bool toggleMaximized(X11Window window);
  bool moveResize(X11Window window, std::optional<AXPoint> origin, std::optional<AXSize> size);

 private:
  X11Desktop(Display* display, std::string displayName);
  unsigned long atom(const char* name);
  std::vector<unsigned long> cardinals(X11Window window, const char* property, unsigned long type);
  std::optional<X11Window> topLevelOf(X11Window window);
  bool hasWindowManagerLocked();
  bool sendWmMessage(X11Window window, const char* type, const std::vector<long>& data);
  bool hasStateLocked(X11Window window, const char* state);
  bool existsLocked(X11Window window);

  std::mutex mutex_;
  Display* display_;
  std::string displayName_;
};

}  // namespace tavrel

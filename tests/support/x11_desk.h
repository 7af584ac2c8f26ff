#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrel::testing {

// A person's view of a test's X server: where the server has put a window, what the screen
// shows there, a click or a key through the core pointer and keyboard (as a hand gives them:
// the server sends them to whatever window is under the pointer or has the focus), and
// whether the window manager lists a window among its clients (what taskbars show).
class X11Desk {
 public:
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
  };

  // Null when the server cannot be reached or lacks XTEST.
  static std::unique_ptr<X11Desk> open(const std::string& displayName);
  ~X11Desk();
  X11Desk(const X11Desk&) = delete;
  X11Desk& operator=(const X11Desk&) = delete;

  // The window's inside on the screen (root coordinates); none when it is not there.
  std::optional<Rect> geometry(unsigned long window);
  // What the screen shows in `area`, 0xRRGGBB row by row; empty when it cannot be read.
  std::vector<std::uint32_t> picture(const Rect& area);
  // A click of `button` (1 the primary, 3 the secondary) at (x, y).
  void click(int x, int y, unsigned button = 1);
  // Moves the pointer to (x, y) and leaves it there, as a hand resting on something.
  void point(int x, int y);
  // Presses and releases the key of `keysym` (with Shift held when `shift`).
  void key(unsigned long keysym, bool shift = false);
  // Whether the window is left alone by the window manager (override-redirect).
  bool bypassesWindowManager(unsigned long window);
  // Whether the window manager lists the window among its clients (_NET_CLIENT_LIST).
  bool listedByWindowManager(unsigned long window);
  // The first panel (a dock window) the window manager lists, where it is on the screen.
  std::optional<Rect> dock();
  // Where the topmost shown menu (an override-redirect window typed as a menu) is.
  std::optional<Rect> shownMenu();
  // Returns once the server has handled everything sent so far.
  void sync();

 private:
  struct State;
  explicit X11Desk(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Openbox as the window manager of a test's X server, with its standard configuration;
// nullopt when it is not installed or did not take the screen.
std::optional<ChildProcess> startOpenbox(const std::string& displayName, double timeoutSeconds = 10.0);

// A panel with a notification area only (xfce4-panel, its settings daemon beside it), along
// the top of the screen, on the session bus `busEnvironment` names ("DBUS_SESSION_BUS_ADDRESS=
// ..."), with its settings under `configHome`: the panel's tray takes StatusNotifierItems.
// Returns once its StatusNotifierWatcher is on the bus; nullopt when it is not installed or
// did not start.
struct XfcePanel {
  ChildProcess settings;
  ChildProcess panel;
};
std::optional<XfcePanel> startXfcePanel(const std::string& displayName, const std::string& busEnvironment,
                                        const std::filesystem::path& configHome, double timeoutSeconds = 20.0);

}  // namespace tavrel::testing

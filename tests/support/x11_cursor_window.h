#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::testing {

// A window of a test's own X server that sets a cursor of its own, for tests of what the
// desktop's pointer looks like: a pixmap cursor of a known look and hot spot, or one of the
// cursor font's shapes. The pointer shows the window's cursor while it is inside the window.
class X11CursorWindow {
 public:
  struct Options {
    int x = 100;
    int y = 100;
    int width = 200;
    int height = 200;
  };

  // Null when the server cannot be reached. Returns once the window is mapped.
  static std::unique_ptr<X11CursorWindow> make(const std::string& displayName, const Options& options);
  static std::unique_ptr<X11CursorWindow> make(const std::string& displayName) { return make(displayName, Options{}); }
  ~X11CursorWindow();
  X11CursorWindow(const X11CursorWindow&) = delete;
  X11CursorWindow& operator=(const X11CursorWindow&) = delete;

  // A `side` x `side` opaque square, its left half `left` and its right half `right` (0xRRGGBB),
  // with the hot spot at (hotX, hotY). Returns once the server has it.
  void usePixmapCursor(int side, int hotX, int hotY, std::uint32_t left, std::uint32_t right);
  // A shape of the cursor font (XC_xterm is 152, XC_crosshair 34, ...).
  void useFontCursor(unsigned shape);
  // Moves the pointer to (x, y) of the screen; returns once the server has done it.
  void movePointer(int x, int y);

 private:
  struct State;
  explicit X11CursorWindow(std::unique_ptr<State> state);
  void replaceCursor(unsigned long cursor);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing

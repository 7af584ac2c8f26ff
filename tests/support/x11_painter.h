#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::testing {

// A minimal X client for capture tests: paints solid rectangles straight onto the root
// window of a (test's own) X server and waits until the server has done it.
class X11Painter {
 public:
  // Null when the server cannot be reached.
  static std::unique_ptr<X11Painter> make(const std::string& displayName);
  ~X11Painter();
  X11Painter(const X11Painter&) = delete;
  X11Painter& operator=(const X11Painter&) = delete;

  // `rgb` as 0xRRGGBB; returns once the server has painted it.
  void fill(int x, int y, int width, int height, std::uint32_t rgb);
  // Puts `pixels` (0xRRGGBB, `width` x `height`, packed rows) at (x, y); returns once the
  // server has drawn them.
  void put(const std::uint32_t* pixels, int x, int y, int width, int height);
  // Copies a rectangle of the root window to (toX, toY) in one request, as a window being
  // dragged moves; returns once the server has done it.
  void copy(int x, int y, int width, int height, int toX, int toY);
  // Moves the pointer to (x, y) of the root window; returns once the server has done it.
  void movePointer(int x, int y);

 private:
  explicit X11Painter(void* display) : display_(display) {}
  void* display_;
};

}  // namespace tavrel::testing

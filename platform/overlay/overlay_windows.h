#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

// A rectangle in whole pixels; in a window's own space or in the screen's (root) space.
struct OverlayRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const OverlayRect&) const = default;
};

struct OverlaySize {
  int width = 0;
  int height = 0;
  bool operator==(const OverlaySize&) const = default;
};

// A solid fill; `argb` alpha 0xff is opaque.
struct OverlayFill {
  OverlayRect rect;
  std::uint32_t argb = 0;
  bool operator==(const OverlayFill&) const = default;
};

// One line of text with its top-left corner at (x, y), on a dark plate of the label's size.
struct OverlayLabel {
  int x = 0;
  int y = 0;
  std::string text;
  std::uint32_t rgb = 0;
  bool operator==(const OverlayLabel&) const = default;
};

// What an overlay window shows, in the window's space. Only what is drawn is part of the
// window: everywhere else the desktop shows through and takes the pointer's clicks, and so
// does every `hole` whatever the lists draw there.
struct OverlayPicture {
  std::vector<OverlayFill> fills;
  // Translucent fills, drawn only where the screen blends windows (a compositing manager
  // runs); elsewhere they would hide what is under them and are left out.
  std::vector<OverlayFill> tints;
  std::vector<OverlayLabel> labels;
  std::vector<OverlayRect> holes;
  bool operator==(const OverlayPicture&) const = default;
};

// A borderless window above the desktop that never takes input nor the focus and is left out
// of window lists; hidden when made.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // `frame` in the screen's space.
  virtual void setFrame(const OverlayRect& frame) = 0;
  virtual OverlayRect frame() const = 0;
  virtual void draw(const OverlayPicture& picture) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
};

// Makes overlay windows, all on one display server. Main actor only.
class OverlayWindows {
 public:
  virtual ~OverlayWindows() = default;
  virtual std::unique_ptr<OverlayWindow> make(const OverlayRect& frame) = 0;
  // The size of a label's plate.
  virtual OverlaySize labelSize(const std::string& text) const = 0;
  // Whether tints are drawn.
  virtual bool blends() const = 0;
};

enum class OverlayWindowsKind : std::uint8_t { simulated, x11 };

// x11: shaped override-redirect windows on the X server `displayName` (empty means $DISPLAY);
// null when it cannot be reached or lacks the SHAPE extension. simulated: a SimOverlayWindows.
std::unique_ptr<OverlayWindows> makeOverlayWindows(OverlayWindowsKind kind, const std::string& displayName = {});

}  // namespace tavrel

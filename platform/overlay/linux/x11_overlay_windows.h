#pragma once

#include <memory>

#include "platform/overlay/overlay_windows.h"

struct _XDisplay;
struct _XftFont;

namespace tavrel {

// Override-redirect windows on the default screen of an X server, over a connection of their
// own. Each window's picture is drawn into a pixmap that is the window's background, so the
// server repaints exposed parts by itself and no event loop is needed. The window's bounding
// shape is exactly what was drawn, less the holes; its input shape is empty, so every click
// goes to the windows beneath. Where a compositing manager runs the windows have an alpha
// channel and tints are drawn; elsewhere they are opaque and tints are left out.
class X11OverlayWindows final : public OverlayWindows {
 public:
  // `displayName` null means $DISPLAY. Null when unreachable, without SHAPE or without a font.
  static std::unique_ptr<X11OverlayWindows> open(const char* displayName);
  ~X11OverlayWindows() override;
  X11OverlayWindows(const X11OverlayWindows&) = delete;
  X11OverlayWindows& operator=(const X11OverlayWindows&) = delete;

  std::unique_ptr<OverlayWindow> make(const OverlayRect& frame) override;
  OverlaySize labelSize(const std::string& text) const override;
  bool blends() const override;

 private:
  X11OverlayWindows(_XDisplay* display, _XftFont* font) : display_(display), font_(font) {}
  _XDisplay* display_;
  _XftFont* font_;
};

}  // namespace tavrel

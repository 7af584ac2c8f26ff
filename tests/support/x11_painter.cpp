#include "tests/support/x11_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrel::testing {

std::unique_ptr<X11Painter> X11Painter::make(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Painter>(new X11Painter(display));
}

X11Painter::~X11Painter() { XCloseDisplay(static_cast<Display*>(display_)); }

void X11Painter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  auto* display = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, rgb);  // the 24-bit TrueColor visual takes the pixel as 0xRRGGBB
  XSetSubwindowMode(display, gc, IncludeInferiors);
  XFillRectangle(display, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display, gc);
  XSync(display, False);
}

void X11Painter::put(const std::uint32_t* pixels, int x, int y, int width, int height) {
  auto* display = static_cast<Display*>(display_);
  const int screen = DefaultScreen(display);
  // The image only borrows the pixels: XPutImage reads them, and nothing writes through it.
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  if (!image) return;
  XPutImage(display, DefaultRootWindow(display), DefaultGC(display, screen), image, 0, 0, x, y,
            static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display, False);
  image->data = nullptr;
  XDestroyImage(image);
}

void X11Painter::copy(int x, int y, int width, int height, int toX, int toY) {
  auto* display = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetSubwindowMode(display, gc, IncludeInferiors);
  XCopyArea(display, root, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), toX, toY);
  XFreeGC(display, gc);
  XSync(display, False);
}

void X11Painter::movePointer(int x, int y) {
  auto* display = static_cast<Display*>(display_);
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
}

}  // namespace tavrel::testing

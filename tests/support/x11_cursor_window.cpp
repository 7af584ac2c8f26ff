#include "tests/support/x11_cursor_window.h"

#include <X11/Xlib.h>

#include <vector>

namespace tavrel::testing {

struct X11CursorWindow::State {
  Display* display = nullptr;
  Window window = 0;
  Cursor cursor = 0;
};

namespace {

XColor colour(std::uint32_t rgb) {
  XColor out{};
  out.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
  out.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
  out.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
  out.flags = DoRed | DoGreen | DoBlue;
  return out;
}

// A bitmap's bytes: rows padded to whole bytes, the first pixel of a byte in its lowest bit.
Pixmap bitmap(Display* d, int side, bool (*set)(int x, int side)) {
  const int rowBytes = (side + 7) / 8;
  std::vector<char> bits(static_cast<std::size_t>(rowBytes * side), 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (set(x, side)) bits[static_cast<std::size_t>(y * rowBytes + x / 8)] |= static_cast<char>(1 << (x % 8));
    }
  }
  return XCreateBitmapFromData(d, DefaultRootWindow(d), bits.data(), static_cast<unsigned>(side),
                               static_cast<unsigned>(side));
}

}  // namespace

std::unique_ptr<X11CursorWindow> X11CursorWindow::make(const std::string& displayName, const Options& options) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(displayName.c_str());
  if (!state->display) return nullptr;
  Display* d = state->display;
  XSetWindowAttributes attributes{};
  attributes.event_mask = StructureNotifyMask;
  attributes.background_pixel = WhitePixel(d, DefaultScreen(d));
  state->window = XCreateWindow(d, DefaultRootWindow(d), options.x, options.y, static_cast<unsigned>(options.width),
                                static_cast<unsigned>(options.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWEventMask | CWBackPixel, &attributes);
  XMapWindow(d, state->window);
  XEvent event;
  do {
    XNextEvent(d, &event);
  } while (event.type != MapNotify);
  XSync(d, False);
  return std::unique_ptr<X11CursorWindow>(new X11CursorWindow(std::move(state)));
}

X11CursorWindow::X11CursorWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11CursorWindow::~X11CursorWindow() {
  XDestroyWindow(state_->display, state_->window);
  if (state_->cursor) XFreeCursor(state_->display, state_->cursor);
  XCloseDisplay(state_->display);
}

void X11CursorWindow::usePixmapCursor(int side, int hotX, int hotY, std::uint32_t left, std::uint32_t right) {
  Display* d = state_->display;
  const Pixmap source = bitmap(d, side, [](int x, int s) { return x < s / 2; });
  const Pixmap mask = bitmap(d, side, [](int, int) { return true; });
  XColor foreground = colour(left);
  XColor background = colour(right);
  const Cursor cursor = XCreatePixmapCursor(d, source, mask, &foreground, &background, static_cast<unsigned>(hotX),
                                            static_cast<unsigned>(hotY));
  XFreePixmap(d, source);
  XFreePixmap(d, mask);
  replaceCursor(cursor);
}

void X11CursorWindow::useFontCursor(unsigned shape) { replaceCursor(XCreateFontCursor(state_->display, shape)); }

void X11CursorWindow::replaceCursor(unsigned long cursor) {
  Display* d = state_->display;
  XDefineCursor(d, state_->window, cursor);
  if (state_->cursor) XFreeCursor(d, state_->cursor);
  state_->cursor = cursor;
  XSync(d, False);
}

void X11CursorWindow::movePointer(int x, int y) {
  Display* d = state_->display;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

}  // namespace tavrel::testing

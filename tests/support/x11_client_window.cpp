#include "tests/support/x11_client_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrel::testing {

struct X11ClientWindow::State {
  Display* display = nullptr;
  Window window = 0;
  Atom deleteWindow = 0;
  bool destroyed = false;
};

std::unique_ptr<X11ClientWindow> X11ClientWindow::make(const std::string& displayName, const Options& options) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(displayName.c_str());
  if (!state->display) return nullptr;
  Display* d = state->display;
  XSetWindowAttributes attributes{};
  attributes.event_mask = StructureNotifyMask;
  state->window = XCreateWindow(d, DefaultRootWindow(d), options.x, options.y, static_cast<unsigned>(options.width),
                                static_cast<unsigned>(options.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWEventMask, &attributes);
  const unsigned long pid = static_cast<unsigned long>(options.pid);
  XChangeProperty(d, state->window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  std::string instance = options.windowClass;
  std::string windowClass = options.windowClass;
  XClassHint hint{instance.data(), windowClass.data()};
  XSetClassHint(d, state->window, &hint);
  state->deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, state->window, &state->deleteWindow, 1);
  XMapWindow(d, state->window);
  XEvent event;
  do {
    XNextEvent(d, &event);
  } while (event.type != MapNotify);
  XSync(d, False);
  return std::unique_ptr<X11ClientWindow>(new X11ClientWindow(std::move(state)));
}

X11ClientWindow::X11ClientWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11ClientWindow::~X11ClientWindow() {
  if (!state_->destroyed) XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

std::uint64_t X11ClientWindow::id() const { return state_->window; }

void X11ClientWindow::makeActive() {
  Display* d = state_->display;
  const unsigned long window = state_->window;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
  XSync(d, False);
}

void X11ClientWindow::pump() {
  Display* d = state_->display;
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == state_->deleteWindow &&
        !state_->destroyed) {
      XDestroyWindow(d, state_->window);
      XSync(d, False);
      state_->destroyed = true;
    }
  }
}

bool X11ClientWindow::isMapped() {
  if (state_->destroyed) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(state_->display, state_->window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool X11ClientWindow::isDestroyed() const { return state_->destroyed; }

}  // namespace tavrel::testing

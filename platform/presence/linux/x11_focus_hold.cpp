#include "platform/presence/linux/x11_focus_hold.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <vector>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

// A window's list property (of 32-bit items), empty when it has none.
std::vector<unsigned long> focusHoldListProperty(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && actualType == type) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::shared_ptr<X11FocusHold> X11FocusHold::open(const std::string& displayName) {
  Display* display = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return nullptr;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask;
  const Window parking = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly,
                                       CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XStoreName(display, parking, "Tavrel focus park");
  XSync(display, False);
  return std::shared_ptr<X11FocusHold>(new X11FocusHold(display, parking));
}

X11FocusHold::X11FocusHold(Display* display, unsigned long parking) : display_(display), parking_(parking) {}

X11FocusHold::~X11FocusHold() {
  XDestroyWindow(display_, parking_);
  closeX11Display(display_);
}

std::optional<std::int32_t> X11FocusHold::windowPid(unsigned long window) {
  const auto pids = focusHoldListProperty(display_, window, "_NET_WM_PID", XA_CARDINAL);
  if (pids.empty()) return std::nullopt;
  return static_cast<std::int32_t>(pids.front());
}

std::string X11FocusHold::windowName(unsigned long window) {
  std::string name;
  XClassHint hint{};
  if (XGetClassHint(display_, window, &hint)) {
    if (hint.res_class) name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (name.empty()) {
    char* title = nullptr;
    if (XFetchName(display_, window, &title) && title) {
      name = title;
      XFree(title);
    }
  }
  return name;
}

bool X11FocusHold::isViewable(unsigned long window) {
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(display_, window, &attributes);
  takeX11Error();
  return got != 0 && attributes.map_state == IsViewable;
}

std::optional<FocusedWindow> X11FocusHold::focusedWindow() {
  std::lock_guard guard(lock_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  FocusedWindow out{focus, std::nullopt, ""};
  // The program is named on its top-level window, which may be an ancestor of the focus.
  for (Window window = focus; window != None && window != DefaultRootWindow(display_);) {
    out.pid = windowPid(window);
    out.name = windowName(window);
    if (out.pid || !out.name.empty()) break;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status listed = XQueryTree(display_, window, &root, &parent, &children, &count);
    if (children) XFree(children);
    if (!listed) break;
    window = parent;
  }
  takeX11Error();
  return out;
}

std::optional<double> X11FocusHold::secondsSinceLastInput() {
  std::lock_guard guard(lock_);
  int eventBase = 0;
  int errorBase = 0;
  if (!XScreenSaverQueryExtension(display_, &eventBase, &errorBase)) return std::nullopt;
  XScreenSaverInfo info{};
  if (!XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), &info)) return std::nullopt;
  return static_cast<double>(info.idle) / 1000.0;
}

bool X11FocusHold::showsOwnWindow() {
  std::lock_guard guard(lock_);
  const Window root = DefaultRootWindow(display_);
  std::vector<unsigned long> windows = focusHoldListProperty(display_, root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (windows.empty()) {
    // No window manager lists its clients: the root's children are the top-level windows.
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root, &rootReturn, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
    }
    if (children) XFree(children);
  }
  const auto own = static_cast<std::int32_t>(::getpid());
  for (const auto window : windows) {
    if (window == parking_) continue;
    if (windowPid(window) == own && isViewable(window)) return true;
  }
  return false;
}

std::int32_t X11FocusHold::ownProcessID() { return static_cast<std::int32_t>(::getpid()); }

bool X11FocusHold::park() {
  std::lock_guard guard(lock_);
  XMapRaised(display_, parking_);
  XSync(display_, False);
  XSetInputFocus(display_, parking_, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
  XEvent event;
  while (XCheckTypedWindowEvent(display_, parking_, KeyPress, &event)) {
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  takeX11Error();
  if (focus == parking_) return true;
  XUnmapWindow(display_, parking_);
  XSync(display_, False);
  return false;
}

bool X11FocusHold::isParked() {
  std::lock_guard guard(lock_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus == parking_;
}

bool X11FocusHold::takeKeyPress() {
  std::lock_guard guard(lock_);
  XSync(display_, False);
  bool pressed = false;
  XEvent event;
  while (XCheckTypedWindowEvent(display_, parking_, KeyPress, &event)) pressed = true;
  return pressed;
}

bool X11FocusHold::giveTo(std::uint64_t window) {
  std::lock_guard guard(lock_);
  const bool there = isViewable(window);
  if (there) {
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }
  XUnmapWindow(display_, parking_);
  XSync(display_, False);
  takeX11Error();
  return there;
}

}  // namespace tavrel

#include "platform/accessibility/linux/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

constexpr long kSourcePager = 2;  // requests on a person's behalf, as a pager's
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;
constexpr long kStateToggle = 2;

}  // namespace

std::shared_ptr<X11Desktop> X11Desktop::open(const std::string& displayName) {
  Display* display = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return nullptr;
  return std::shared_ptr<X11Desktop>(new X11Desktop(display, displayName));
}

X11Desktop::X11Desktop(Display* display, std::string displayName)
    : display_(display), displayName_(std::move(displayName)) {}

X11Desktop::~X11Desktop() { closeX11Display(display_); }

unsigned long X11Desktop::atom(const char* name) { return XInternAtom(display_, name, False); }

std::vector<unsigned long> X11Desktop::cardinals(X11Window window, const char* property, unsigned long type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  const int status = XGetWindowProperty(display_, window, atom(property), 0, 4096, False, type, &actualType, &format,
                                        &count, &remaining, &data);
  takeX11Error();
  if (status == Success && data && format == 32 && actualType == type) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

bool X11Desktop::existsLocked(X11Window window) {
  if (window == 0) return false;
  XWindowAttributes attributes;
  const Status status = XGetWindowAttributes(display_, window, &attributes);
  takeX11Error();
  return status != 0;
}

bool X11Desktop::hasWindowManagerLocked() {
  const Window root = DefaultRootWindow(display_);
  const auto check = cardinals(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  const auto self = cardinals(check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !self.empty() && self[0] == check[0];
}

bool X11Desktop::hasWindowManager() {
  std::lock_guard lock(mutex_);
  return hasWindowManagerLocked();
}

std::optional<X11Window> X11Desktop::topLevelOf(X11Window window) {
  const Window root = DefaultRootWindow(display_);
  X11Window current = window;
  for (int depth = 0; depth < 64 && current != 0 && current != root; ++depth) {
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    const Status status = XQueryTree(display_, current, &rootReturn, &parent, &children, &count);
    takeX11Error();
    if (children) XFree(children);
    if (!status) return std::nullopt;
    if (parent == root) return current;
    current = parent;
  }
  return std::nullopt;
}

std::optional<X11Window> X11Desktop::activeWindow() {
  std::lock_guard lock(mutex_);
  const Window root = DefaultRootWindow(display_);
  const auto active = cardinals(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active[0] != 0 && existsLocked(active[0])) return active[0];
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  return topLevelOf(focus);
}

std::vector<X11Window> X11Desktop::clientWindows() {
  std::lock_guard lock(mutex_);
  const Window root = DefaultRootWindow(display_);
  if (hasWindowManagerLocked()) {
    auto list = cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (list.empty()) list = cardinals(root, "_NET_CLIENT_LIST", XA_WINDOW);
    return {list.begin(), list.end()};
  }
  std::vector<X11Window> windows;
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display_, root, &rootReturn, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.override_redirect) continue;
      if (!cardinals(children[i], "_NET_WM_PID", XA_CARDINAL).empty()) windows.push_back(children[i]);
    }
  }
  takeX11Error();
  if (children) XFree(children);
  return windows;
}

std::optional<X11Window> X11Desktop::windowAt(double x, double y) {
  std::lock_guard lock(mutex_);
  const Window root = DefaultRootWindow(display_);
  int localX = 0, localY = 0;
  Window child = 0;
  XTranslateCoordinates(display_, root, root, static_cast<int>(x), static_cast<int>(y), &localX, &localY, &child);
  takeX11Error();
  if (child == 0) return std::nullopt;
  // Under a reparenting window manager the child is the frame: the client inside it carries
  // WM_STATE.
  std::vector<std::pair<Window, int>> stack{{child, 0}};
  while (!stack.empty()) {
    auto [window, depth] = stack.back();
    stack.pop_back();
    if (!cardinals(window, "WM_STATE", atom("WM_STATE")).empty() ||
        !cardinals(window, "_NET_WM_PID", XA_CARDINAL).empty()) {
      return window;
    }
    if (depth >= 3) continue;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) stack.emplace_back(children[i], depth + 1);
    }
    takeX11Error();
    if (children) XFree(children);
  }
  return child;
}

bool X11Desktop::exists(X11Window window) {
  std::lock_guard lock(mutex_);
  return existsLocked(window);
}

std::optional<int> X11Desktop::desktopCount() {
  std::lock_guard lock(mutex_);
  const auto values = cardinals(DefaultRootWindow(display_), "_NET_NUMBER_OF_DESKTOPS", XA_CARDINAL);
  if (values.empty() || values[0] == 0 || values[0] > 1024) return std::nullopt;
  return static_cast<int>(values[0]);
}

std::optional<ProcessID> X11Desktop::pid(X11Window window) {
  std::lock_guard lock(mutex_);
  const auto values = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
  if (values.empty() || values[0] == 0) return std::nullopt;
  return static_cast<ProcessID>(values[0]);
}

std::optional<std::string> X11Desktop::windowClass(X11Window window) {
  std::lock_guard lock(mutex_);
  XClassHint hint{};
  const Status status = XGetClassHint(display_, window, &hint);
  takeX11Error();
  std::optional<std::string> name;
  if (status && hint.res_class && hint.res_class[0]) name = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

bool X11Desktop::isNormal(X11Window window) {
  std::lock_guard lock(mutex_);
  const auto types = cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  const bool normalType = types.empty() || std::ranges::any_of(types, [&](unsigned long type) {
                            return type == atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
                                   type == atom("_NET_WM_WINDOW_TYPE_DIALOG");
                          });
  return normalType && !hasStateLocked(window, "_NET_WM_STATE_SKIP_TASKBAR");
}

std::optional<DisplayRect> X11Desktop::frame(X11Window window) {
  std::lock_guard lock(mutex_);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) {
    takeX11Error();
    return std::nullopt;
  }
  int x = 0, y = 0;
  Window child = 0;
  const Bool same = XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  takeX11Error();
  if (!same) return std::nullopt;
  return DisplayRect{double(x), double(y), double(attributes.width), double(attributes.height)};
}

bool X11Desktop::hasStateLocked(X11Window window, const char* state) {
  const auto states = cardinals(window, "_NET_WM_STATE", XA_ATOM);
  return std::ranges::find(states, atom(state)) != states.end();
}

bool X11Desktop::isMinimized(X11Window window) {
  std::lock_guard lock(mutex_);
  if (hasStateLocked(window, "_NET_WM_STATE_HIDDEN")) return true;
  const auto wmState = cardinals(window, "WM_STATE", atom("WM_STATE"));
  if (!wmState.empty()) return wmState[0] == IconicState;
  if (hasWindowManagerLocked()) return false;
  XWindowAttributes attributes;
  const Status status = XGetWindowAttributes(display_, window, &attributes);
  takeX11Error();
  return status && attributes.map_state == IsUnmapped;
}

bool X11Desktop::isFullScreen(X11Window window) {
  std::lock_guard lock(mutex_);
  return hasStateLocked(window, "_NET_WM_STATE_FULLSCREEN");
}

bool X11Desktop::sendWmMessage(X11Window window, const char* type, const std::vector<long>& data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
  const Status sent = XSendEvent(display_, DefaultRootWindow(display_), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display_, False);
  return sent != 0 && takeX11Error() == 0;
}

bool X11Desktop::iconify(X11Window window) {
  std::lock_guard lock(mutex_);
  if (!existsLocked(window)) return false;
  if (hasWindowManagerLocked()) {
    const Status sent = XIconifyWindow(display_, window, DefaultScreen(display_));
    XSync(display_, False);
    return sent != 0 && takeX11Error() == 0;
  }
  // Nobody manages the window: hiding it is all an iconify can mean.
  XUnmapWindow(display_, window);
  XSync(display_, False);
  return takeX11Error() == 0;
}

bool X11Desktop::activate(X11Window window) {
  std::lock_guard lock(mutex_);
  if (!existsLocked(window)) return false;
  if (hasWindowManagerLocked()) return sendWmMessage(window, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0});
  // Nobody manages the windows: map it on top, give it the focus, and name it on the root as
  // a window manager would, which is where the active window is read.
  XMapRaised(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  const unsigned long active = window;
  XChangeProperty(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(display_, False);
  return takeX11Error() == 0;
}

bool X11Desktop::close(X11Window window) {
  std::lock_guard lock(mutex_);
  if (!existsLocked(window)) return false;
  if (hasWindowManagerLocked()) return sendWmMessage(window, "_NET_CLOSE_WINDOW", {CurrentTime, kSourcePager});
  // Without a window manager only a window that takes the delete request can be asked.
  Atom* protocols = nullptr;
  int count = 0;
  const Atom deleteWindow = atom("WM_DELETE_WINDOW");
  bool takesDelete = false;
  if (XGetWMProtocols(display_, window, &protocols, &count)) {
    takesDelete = std::find(protocols, protocols + count, deleteWindow) != protocols + count;
  }
  takeX11Error();
  if (protocols) XFree(protocols);
  if (!takesDelete) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(deleteWindow);
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
  return sent != 0 && takeX11Error() == 0;
}

bool X11Desktop::setFullScreen(X11Window window, bool on) {
  std::lock_guard lock(mutex_);
  if (!hasWindowManagerLocked() || !existsLocked(window)) return false;
  return sendWmMessage(window, "_NET_WM_STATE",
                       {on ? kStateAdd : kStateRemove, static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0,
                        kSourcePager});
}

bool X11Desktop::toggleMaximized(X11Window window) {
  std::lock_guard lock(mutex_);
  if (!hasWindowManagerLocked() || !existsLocked(window)) return false;
  return sendWmMessage(window, "_NET_WM_STATE",
                       {kStateToggle, static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                        static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ")), kSourcePager});
}

bool X11Desktop::moveResize(X11Window window, std::optional<AXPoint> origin, std::optional<AXSize> size) {
  std::lock_guard lock(mutex_);
  if (!existsLocked(window) || (!origin && !size)) return false;
  const int x = origin ? static_cast<int>(origin->x) : 0;
  const int y = origin ? static_cast<int>(origin->y) : 0;
  const unsigned width = size ? static_cast<unsigned>(std::max(1.0, size->width)) : 1;
  const unsigned height = size ? static_cast<unsigned>(std::max(1.0, size->height)) : 1;
  if (hasWindowManagerLocked()) {
    long flags = StaticGravity | (kSourcePager << 12);
    if (origin) flags |= (1L << 8) | (1L << 9);
    if (size) flags |= (1L << 10) | (1L << 11);
    return sendWmMessage(window, "_NET_MOVERESIZE_WINDOW", {flags, x, y, long(width), long(height)});
  }
  if (origin && size) {
    XMoveResizeWindow(display_, window, x, y, width, height);
  } else if (origin) {
    XMoveWindow(display_, window, x, y);
  } else {
    XResizeWindow(display_, window, width, height);
  }
  XSync(display_, False);
  return takeX11Error() == 0;
}

}  // namespace tavrel

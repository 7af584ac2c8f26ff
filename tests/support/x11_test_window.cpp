#include "tests/support/x11_test_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <chrono>

namespace tavrel::testing {

struct X11TestWindow::State {
  Display* display = nullptr;
  Window window = 0;
  int xiOpcode = 0;
  std::vector<Event> events;
};

std::unique_ptr<X11TestWindow> X11TestWindow::make(const std::string& displayName) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(displayName.c_str());
  if (!state->display) return nullptr;
  Display* d = state->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PointerMotionMask | KeyPressMask | KeyReleaseMask | PropertyChangeMask | StructureNotifyMask;
  state->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  int event = 0, error = 0;
  if (XQueryExtension(d, "XInputExtension", &state->xiOpcode, &event, &error)) {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    // Buttons through XInput2, which also names the device each press came from.
    XISetMask(mask, XI_ButtonPress);
    XISetMask(mask, XI_ButtonRelease);
    XIEventMask eventMask{XIAllMasterDevices, sizeof(mask), mask};
    XISelectEvents(d, state->window, &eventMask, 1);
  }
  XMapRaised(d, state->window);
  XEvent mapped;
  do {
    XNextEvent(d, &mapped);
  } while (mapped.type != MapNotify);
  XSetInputFocus(d, state->window, RevertToParent, CurrentTime);
  XSync(d, False);
  return std::unique_ptr<X11TestWindow>(new X11TestWindow(std::move(state)));
}

X11TestWindow::X11TestWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11TestWindow::~X11TestWindow() {
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

void X11TestWindow::pump(int timeoutMs) {
  Display* d = state_->display;
  if (XPending(d) == 0) {
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, timeoutMs);
  }
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    Event record;
    switch (e.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      case MotionNotify:
        record = {Kind::motion, e.xmotion.x_root, e.xmotion.y_root, 0, 0, e.xmotion.state, 0};
        break;
      case KeyPress:
      case KeyRelease: {
        KeySym keysym = NoSymbol;
        char text[16];
        XLookupString(&e.xkey, text, sizeof(text), &keysym, nullptr);
        record = {e.type == KeyPress ? Kind::keyPress : Kind::keyRelease, e.xkey.x_root, e.xkey.y_root, 0, keysym,
                  e.xkey.state, 0};
        break;
      }
      case GenericEvent:
        if (e.xcookie.extension == state_->xiOpcode && XGetEventData(d, &e.xcookie)) {
          auto* device = static_cast<XIDeviceEvent*>(e.xcookie.data);
          record = {e.xcookie.evtype == XI_ButtonPress ? Kind::buttonPress : Kind::buttonRelease,
                    static_cast<int>(device->root_x), static_cast<int>(device->root_y),
                    static_cast<unsigned>(device->detail), 0, static_cast<unsigned>(device->mods.effective),
                    device->sourceid};
          XFreeEventData(d, &e.xcookie);
          break;
        }
        continue;
      default:
        continue;
    }
    state_->events.push_back(record);
  }
}

std::vector<X11TestWindow::Event> X11TestWindow::waitFor(const std::function<bool(const std::vector<Event>&)>& done,
                                                         double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (!done(state_->events) && std::chrono::steady_clock::now() < deadline) pump(20);
  return state_->events;
}

std::optional<std::string> X11TestWindow::readClipboard(const std::string& target, double timeoutSeconds) {
  Display* d = state_->display;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom wanted = XInternAtom(d, target.c_str(), False);
  const Atom property = XInternAtom(d, "TAVREL_TEST_PASTE", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clipboard, wanted, property, state_->window, CurrentTime);
  XFlush(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  auto next = [&](int type, XEvent& out, auto accept) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(d, state_->window, type, &out) && accept(out)) return true;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 20);
    }
    return false;
  };
  auto readProperty = [&](Atom& type) {
    std::string bytes;
    long offset = 0;
    while (true) {
      Atom actual = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, state_->window, property, offset, 1 << 20, False, AnyPropertyType, &actual, &format,
                             &count, &after, &data) != Success) {
        break;
      }
      type = actual;
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data) bytes.append(reinterpret_cast<char*>(data), count * unit);
      if (data) XFree(data);
      offset += static_cast<long>(count * unit / 4);
      if (after == 0) break;
    }
    XDeleteProperty(d, state_->window, property);
    XFlush(d);
    return bytes;
  };

  XEvent e;
  if (!next(SelectionNotify, e, [](const XEvent&) { return true; })) return std::nullopt;
  if (e.xselection.property == None) return std::nullopt;
  Atom type = None;
  {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, state_->window, property, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                       &data);
    if (data) XFree(data);
    // The header's own "new value" notice is queued already: drop it before asking for pieces.
    if (actual == incr) {
      XSync(d, False);
      XEvent stale;
      while (XCheckTypedWindowEvent(d, state_->window, PropertyNotify, &stale)) {
      }
    }
  }
  std::string first = readProperty(type);
  if (type != incr) return first;
  std::string whole;
  while (true) {
    if (!next(PropertyNotify, e, [&](const XEvent& p) {
          return p.xproperty.atom == property && p.xproperty.state == PropertyNewValue;
        })) {
      return std::nullopt;
    }
    std::string piece = readProperty(type);
    if (piece.empty()) return whole;
    whole += piece;
  }
}

}  // namespace tavrel::testing

#include "tests/support/x11_desk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace tavrel::testing {

struct X11Desk::State {
  Display* display = nullptr;
  ~State() {
    if (display) XCloseDisplay(display);
  }
};

X11Desk::X11Desk(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Desk::~X11Desk() = default;

std::unique_ptr<X11Desk> X11Desk::open(const std::string& displayName) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(displayName.c_str());
  if (!state->display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(state->display, &event, &error, &major, &minor)) return nullptr;
  return std::unique_ptr<X11Desk>(new X11Desk(std::move(state)));
}

std::optional<X11Desk::Rect> X11Desk::geometry(unsigned long window) {
  Display* d = state_->display;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return Rect{x, y, attributes.width, attributes.height};
}

std::vector<std::uint32_t> X11Desk::picture(const Rect& area) {
  Display* d = state_->display;
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
  }
  XDestroyImage(image);
  return pixels;
}

void X11Desk::click(int x, int y) {
  Display* d = state_->display;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void X11Desk::point(int x, int y) {
  XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
  XSync(state_->display, False);
}

void X11Desk::key(unsigned long keysym, bool shift) {
  Display* d = state_->display;
  const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
  XSync(d, False);
}

bool X11Desk::bypassesWindowManager(unsigned long window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(state_->display, window, &attributes) && attributes.override_redirect;
}

bool X11Desk::listedByWindowManager(unsigned long window) {
  Display* d = state_->display;
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return false;
  }
  bool found = false;
  const auto* windows = reinterpret_cast<const Window*>(data);
  for (unsigned long i = 0; i < count; ++i) found |= windows[i] == window;
  XFree(data);
  return found;
}

void X11Desk::sync() { XSync(state_->display, False); }

std::optional<ChildProcess> startOpenbox(const std::string& displayName, double timeoutSeconds) {
  const auto path = programPath("openbox");
  if (!path) return std::nullopt;
  auto process = ChildProcess::start({*path, "--sm-disable"}, {"DISPLAY=" + displayName});
  if (!process) return std::nullopt;
  Display* d = XOpenDisplay(displayName.c_str());
  if (!d) return std::nullopt;
  // Openbox has taken the screen once it names itself on the root window.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline && process->running()) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      ready = count == 1;
      XFree(data);
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(d);
  if (!ready) return std::nullopt;
  return std::move(*process);
}

}  // namespace tavrel::testing

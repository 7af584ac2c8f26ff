#include "tests/support/x11_desk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <fstream>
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

void X11Desk::click(int x, int y, unsigned button) {
  Display* d = state_->display;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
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

namespace {

std::vector<Atom> atomsOf(Display* d, Window window, const char* property) {
  std::vector<Atom> atoms;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    const auto* values = reinterpret_cast<const Atom*>(data);
    atoms.assign(values, values + count);
    XFree(data);
  }
  return atoms;
}

bool typedAs(Display* d, Window window, const std::vector<const char*>& types) {
  for (const Atom atom : atomsOf(d, window, "_NET_WM_WINDOW_TYPE")) {
    for (const char* name : types) {
      if (atom == XInternAtom(d, name, False)) return true;
    }
  }
  return false;
}

// The windows in stacking order, bottom first, down to `depth` levels below the root (a
// window manager's frame holds its client one level down).
void collectWindows(Display* d, Window under, int depth, std::vector<Window>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back(children[i]);
    if (depth > 1) collectWindows(d, children[i], depth - 1, out);
  }
  if (children) XFree(children);
}

}  // namespace

std::optional<X11Desk::Rect> X11Desk::dock() {
  Display* d = state_->display;
  std::vector<Window> windows;
  collectWindows(d, DefaultRootWindow(d), 2, windows);
  for (const Window window : windows) {
    if (typedAs(d, window, {"_NET_WM_WINDOW_TYPE_DOCK"})) {
      if (auto placed = geometry(window)) return placed;
    }
  }
  return std::nullopt;
}

std::optional<X11Desk::Rect> X11Desk::shownMenu() {
  Display* d = state_->display;
  std::vector<Window> windows;
  collectWindows(d, DefaultRootWindow(d), 1, windows);
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    if (!bypassesWindowManager(*window)) continue;
    if (!typedAs(d, *window, {"_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                              "_NET_WM_WINDOW_TYPE_MENU"})) {
      continue;
    }
    if (auto placed = geometry(*window)) return placed;
  }
  return std::nullopt;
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

std::optional<XfcePanel> startXfcePanel(const std::string& displayName, const std::string& busEnvironment,
                                        const std::filesystem::path& configHome, double timeoutSeconds) {
  const auto panelPath = programPath("xfce4-panel");
  // The settings daemon lives in the architecture's library folder.
  std::filesystem::path settingsPath;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
    if (std::filesystem::exists(entry.path() / "xfce4/xfconf/xfconfd")) settingsPath = entry.path() / "xfce4/xfconf/xfconfd";
  }
  if (!panelPath || settingsPath.empty() || !programPath("gdbus")) return std::nullopt;
  // One panel along the top holding the notification area alone: written before the settings
  // daemon reads it, so that the panel finds itself set up and asks nothing.
  const auto channels = configHome / "xfce4/xfconf/xfce-perchannel-xml";
  std::filesystem::create_directories(channels);
  std::ofstream(channels / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
  const EnvironmentOverrides environment = {"DISPLAY=" + displayName, busEnvironment,
                                            "XDG_CONFIG_HOME=" + configHome.string()};
  auto settings = ChildProcess::start({settingsPath.string()}, environment);
  if (!settings) return std::nullopt;
  auto panel = ChildProcess::start({*panelPath, "--disable-wm-check"}, environment);
  if (!panel) return std::nullopt;
  // The notification area names its StatusNotifierWatcher on the bus once it runs.
  const auto waited = runCommand({"gdbus", "wait", "--session", "--timeout", std::to_string(int(timeoutSeconds)),
                                  "org.kde.StatusNotifierWatcher"},
                                 environment, timeoutSeconds + 5);
  if (waited.exitCode != 0 || !panel->running()) return std::nullopt;
  return XfcePanel{std::move(*settings), std::move(*panel)};
}

}  // namespace tavrel::testing

#include "tests/support/x11_window_watch.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <optional>
#include <vector>

#include "tests/support/png_file.h"

namespace tavrel::testing {

struct X11WindowWatch::Impl {
  Display* display = nullptr;
  int damageEvent = 0;
  Window watched = 0;
  Damage damage = 0;

  // Closing the connection frees its damage objects; one may already be gone with its window.
  ~Impl() {
    if (display) XCloseDisplay(display);
  }

  std::optional<Window> find(Window under, const std::string& title) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XTextProperty name{};
      XWindowAttributes attributes{};
      // The title's bytes as set, whatever their encoding: the titles looked for are ASCII.
      if (XGetWMName(display, children[i], &name) && name.value) {
        const bool same = title == std::string(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
        if (same && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
          found = children[i];
        }
      }
      if (!found) found = find(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  // Follows the window's damage from now on. The damage of a window followed before stays
  // with the connection: that window may be gone, and so its damage with it.
  void follow(Window window) {
    if (window == watched) return;
    damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    watched = window;
    XSync(display, False);
  }

  bool picture(Window window, const std::filesystem::path& png) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<std::uint32_t> rgb;
    rgb.reserve(static_cast<std::size_t>(attributes.width) * static_cast<std::size_t>(attributes.height));
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return writePng(png, attributes.width, attributes.height, rgb);
  }

  // Waits for any event from the server (damage, or a window appearing); false at the deadline.
  bool awaitEvent(std::chrono::steady_clock::time_point end) {
    while (XPending(display) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) == 0) return false;
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (damage) XDamageSubtract(display, damage, 0, 0);
    return true;
  }
};

std::unique_ptr<X11WindowWatch> X11WindowWatch::make(const std::string& displayName) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(displayName.c_str());
  if (!impl->display) return nullptr;
  int errorBase = 0;
  if (!XDamageQueryExtension(impl->display, &impl->damageEvent, &errorBase)) return nullptr;
  // A window that appears (or is mapped) under the root is an event too.
  XSelectInput(impl->display, DefaultRootWindow(impl->display), SubstructureNotifyMask);
  return std::unique_ptr<X11WindowWatch>(new X11WindowWatch(std::move(impl)));
}

X11WindowWatch::X11WindowWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11WindowWatch::~X11WindowWatch() = default;

bool X11WindowWatch::pictureUntil(const std::string& title, const std::filesystem::path& png,
                                  const std::function<bool(const std::filesystem::path&)>& accept,
                                  std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (const auto window = impl_->find(DefaultRootWindow(impl_->display), title)) {
      impl_->follow(*window);
      if (impl_->picture(*window, png) && accept(png)) return true;
    }
    if (!impl_->awaitEvent(end)) return false;
  }
}

}  // namespace tavrel::testing

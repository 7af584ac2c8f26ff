#include "platform/cursor/linux/x11_cursor_source.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

// XFixes hands out premultiplied ARGB, one pixel in each unsigned long.
std::uint8_t unpremultiply(unsigned long argb, int shift, unsigned alpha) {
  const unsigned value = (argb >> shift) & 0xFFU;
  return static_cast<std::uint8_t>(std::min(255U, (value * 255U + alpha / 2) / alpha));
}

CursorImage imageOf(const XFixesCursorImage& cursor) {
  CursorImage image;
  image.width = cursor.width;
  image.height = cursor.height;
  image.hotX = cursor.xhot;
  image.hotY = cursor.yhot;
  image.serial = cursor.cursor_serial;
  const std::size_t count = static_cast<std::size_t>(cursor.width) * cursor.height;
  image.rgba.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned long argb = cursor.pixels[i];
    const unsigned alpha = (argb >> 24) & 0xFFU;
    std::uint8_t* out = &image.rgba[i * 4];
    if (alpha == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    out[0] = unpremultiply(argb, 16, alpha);
    out[1] = unpremultiply(argb, 8, alpha);
    out[2] = unpremultiply(argb, 0, alpha);
    out[3] = static_cast<std::uint8_t>(alpha);
  }
  return image;
}

}  // namespace

std::shared_ptr<X11CursorSource> X11CursorSource::open(const char* displayName) {
  Display* queries = openX11Display(displayName);
  if (!queries) return nullptr;
  Display* notices = openX11Display(displayName);
  int event = 0;
  int error = 0;
  const int wakeFd = notices ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (!notices || wakeFd < 0 || !XFixesQueryExtension(notices, &event, &error)) {
    if (wakeFd >= 0) ::close(wakeFd);
    if (notices) closeX11Display(notices);
    closeX11Display(queries);
    return nullptr;
  }
  XFixesSelectCursorInput(notices, DefaultRootWindow(notices), XFixesDisplayCursorNotifyMask);
  XFlush(notices);
  return std::shared_ptr<X11CursorSource>(new X11CursorSource(queries, notices, event, wakeFd));
}

X11CursorSource::X11CursorSource(Display* queries, Display* notices, int noticeEvent, int wakeFd)
    : queries_(queries), notices_(notices), noticeEvent_(noticeEvent), wakeFd_(wakeFd) {
  watcher_ = std::thread([this] { watch(); });
}

X11CursorSource::~X11CursorSource() {
  relay_.stop();
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  watcher_.join();
  ::close(wakeFd_);
  closeX11Display(notices_);
  closeX11Display(queries_);
}

std::optional<CursorImage> X11CursorSource::currentImage() {
  std::lock_guard lock(queryLock_);
  XFixesCursorImage* cursor = XFixesGetCursorImage(queries_);
  if (!cursor) return std::nullopt;
  std::optional<CursorImage> image;
  if (cursor->width > 0 && cursor->height > 0 && cursor->pixels) image = imageOf(*cursor);
  XFree(cursor);
  return image;
}

std::optional<CursorPoint> X11CursorSource::position() {
  std::lock_guard lock(queryLock_);
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int buttons = 0;
  // False: the pointer is on another screen of this server.
  if (!XQueryPointer(queries_, DefaultRootWindow(queries_), &root, &child, &rootX, &rootY, &windowX, &windowY,
                     &buttons)) {
    return std::nullopt;
  }
  return CursorPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

void X11CursorSource::startWatching(Executor& executor, std::function<void()> onChange) {
  relay_.start(executor, std::move(onChange));
}

void X11CursorSource::stopWatching() { relay_.stop(); }

void X11CursorSource::watch() {
  pollfd fds[2] = {{ConnectionNumber(notices_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    bool changed = false;
    while (XPending(notices_) > 0) {
      XEvent event;
      XNextEvent(notices_, &event);
      if (event.type == noticeEvent_ + XFixesCursorNotify) changed = true;
    }
    if (changed) relay_.changed();
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      noteX11ConnectionHungUp(notices_);
      return;
    }
  }
}

}  // namespace tavrel

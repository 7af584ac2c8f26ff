#include "platform/display/linux/randr_display_registry.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

constexpr DisplayID kAtomIdentifierBit = 0x8000'0000u;

std::string atomName(Display* display, Atom atom) {
  char* text = XGetAtomName(display, atom);
  std::string name = text ? text : "";
  if (text) XFree(text);
  return name;
}

std::string outputName(Display* display, XRRScreenResources* resources, RROutput output) {
  if (!resources) return {};
  XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
  std::string name = info ? std::string(info->name, static_cast<std::size_t>(info->nameLen)) : "";
  if (info) XRRFreeOutputInfo(info);
  return name;
}

bool isPanelName(const std::string& name) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The desktop's work area (the part not taken by panels), when a window manager publishes one.
std::optional<DisplayRect> workArea(Display* display, Window root) {
  const Atom property = XInternAtom(display, "_NET_WORKAREA", True);
  if (property == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<DisplayRect> area;
  if (data && format == 32 && count >= 4) {
    const auto* v = reinterpret_cast<const long*>(data);
    area = DisplayRect{static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                       static_cast<double>(v[3])};
  }
  if (data) XFree(data);
  return area;
}

DisplayRect intersect(const DisplayRect& a, const DisplayRect& b) {
  const double x0 = std::max(a.x, b.x);
  const double y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width);
  const double y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return a;  // a work area elsewhere says nothing about this display
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<DisplayRecord> readTable(Display* display) {
  const Window root = DefaultRootWindow(display);
  int allCount = 0;
  int activeCount = 0;
  XRRMonitorInfo* all = XRRGetMonitors(display, root, False, &allCount);
  XRRMonitorInfo* active = XRRGetMonitors(display, root, True, &activeCount);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  const auto area = workArea(display, root);

  std::vector<DisplayRecord> table;
  for (int i = 0; i < allCount; ++i) {
    const XRRMonitorInfo& m = all[i];
    DisplayRecord d;
    d.id = m.noutput > 0 ? static_cast<DisplayID>(m.outputs[0]) : static_cast<DisplayID>(m.name) | kAtomIdentifierBit;
    d.name = atomName(display, m.name);
    d.frame = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
               static_cast<double>(m.height)};
    d.visibleFrame = area ? intersect(d.frame, *area) : d.frame;
    d.scale = 1;
    d.modePixels = {m.width, m.height};
    d.physicalHeightMm = m.mheight;
    d.active = std::any_of(active, active + activeCount, [&](const XRRMonitorInfo& a) { return a.name == m.name; });
    d.builtIn = m.noutput > 0 && isPanelName(outputName(display, resources, m.outputs[0]));
    d.isMain = m.primary;
    for (const auto& earlier : table) {
      if (earlier.frame == d.frame && earlier.mirrors == kNoDisplay) {
        d.mirrors = earlier.id;
        break;
      }
    }
    table.push_back(std::move(d));
  }
  if (resources) XRRFreeScreenResources(resources);
  if (all) XRRFreeMonitors(all);
  if (active) XRRFreeMonitors(active);
  takeX11Error();  // an output that went away between the two reads is simply left out

  auto main = std::find_if(table.begin(), table.end(), [](const DisplayRecord& d) { return d.isMain; });
  if (main == table.end()) {
    main = std::find_if(table.begin(), table.end(),
                        [](const DisplayRecord& d) { return d.frame.x == 0 && d.frame.y == 0; });
  }
  if (main == table.end()) main = table.begin();
  if (main != table.end()) {
    main->isMain = true;
    std::rotate(table.begin(), main, main + 1);
  }
  return table;
}

}  // namespace

std::unique_ptr<RandrDisplayRegistry> RandrDisplayRegistry::open(const char* displayName) {
  Display* queries = openX11Display(displayName);
  if (!queries) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(queries, &eventBase, &errorBase) || !XRRQueryVersion(queries, &major, &minor) ||
      major * 100 + minor < 105) {
    closeX11Display(queries);
    return nullptr;
  }
  Display* events = openX11Display(displayName);
  if (events) XRRQueryExtension(events, &eventBase, &errorBase);  // so that Xlib knows RandR's events
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!events || wakeFd < 0) {
    if (events) closeX11Display(events);
    if (wakeFd >= 0) ::close(wakeFd);
    closeX11Display(queries);
    return nullptr;
  }
  return std::unique_ptr<RandrDisplayRegistry>(new RandrDisplayRegistry(queries, events, wakeFd));
}

RandrDisplayRegistry::RandrDisplayRegistry(Display* queries, Display* events, int wakeFd)
    : queries_(queries), events_(events), wakeFd_(wakeFd) {
  const Window root = DefaultRootWindow(events_);
  XRRSelectInput(events_, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RROutputPropertyNotifyMask | RRResourceChangeNotifyMask);
  // A monitor set or deleted shows only as a ConfigureNotify of the root window.
  XSelectInput(events_, root, PropertyChangeMask | StructureNotifyMask);
  XFlush(events_);
  watcher_ = std::thread([this] { watch(); });
}

RandrDisplayRegistry::~RandrDisplayRegistry() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  watcher_.join();
  ::close(wakeFd_);
  closeX11Display(events_);
  closeX11Display(queries_);
}

std::vector<DisplayRecord> RandrDisplayRegistry::displays() const {
  std::lock_guard lock(queryMutex_);
  return readTable(queries_);
}

void RandrDisplayRegistry::watch() {
  auto last = displays();
  pollfd fds[2] = {{ConnectionNumber(events_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    bool sawEvent = false;
    while (XPending(events_) > 0) {
      XEvent event;
      XNextEvent(events_, &event);
      XRRUpdateConfiguration(&event);
      sawEvent = true;
    }
    if (sawEvent) {
      auto now = displays();
      if (now != last) {
        last = std::move(now);
        notifyChanged();
      }
    }
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      noteX11ConnectionHungUp(events_);
      return;
    }
  }
}

}  // namespace tavrel

#include "platform/display/linux/randr_virtual_displays.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

constexpr DisplayID kOwnAtomBit = 0x8000'0000u;

DisplayID monitorID(const XRRMonitorInfo& m) {
  return m.noutput > 0 ? static_cast<DisplayID>(m.outputs[0]) : static_cast<DisplayID>(m.name) | kOwnAtomBit;
}

int millimetres(int pixels) { return static_cast<int>(std::lround(pixels * 25.4 / 96.0)); }

struct Monitors {
  XRRMonitorInfo* list = nullptr;
  int count = 0;
  Monitors(Display* display) { list = XRRGetMonitors(display, DefaultRootWindow(display), False, &count); }
  ~Monitors() {
    if (list) XRRFreeMonitors(list);
  }
  XRRMonitorInfo* begin() const { return list; }
  XRRMonitorInfo* end() const { return list ? list + count : list; }
};

}  // namespace

std::unique_ptr<RandrVirtualDisplays> RandrVirtualDisplays::open(const char* displayName) {
  Display* display = openX11Display(displayName);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  int minWidth = 0;
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
      major * 100 + minor < 105 ||
      !XRRGetScreenSizeRange(display, DefaultRootWindow(display), &minWidth, &minHeight, &maxWidth, &maxHeight)) {
    closeX11Display(display);
    return nullptr;
  }
  Display* events = openX11Display(displayName);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!events || wakeFd < 0) {
    if (events) closeX11Display(events);
    if (wakeFd >= 0) ::close(wakeFd);
    closeX11Display(display);
    return nullptr;
  }
  XRRQueryExtension(events, &eventBase, &errorBase);
  return std::unique_ptr<RandrVirtualDisplays>(
      new RandrVirtualDisplays(display, events, wakeFd, DisplayPixelSize{maxWidth, maxHeight}));
}

RandrVirtualDisplays::RandrVirtualDisplays(Display* display, Display* events, int wakeFd, DisplayPixelSize maximum)
    : display_(display), events_(events), wakeFd_(wakeFd), maximum_(maximum) {
  const Window root = DefaultRootWindow(events_);
  XRRSelectInput(events_, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSelectInput(events_, root, StructureNotifyMask);
  XFlush(events_);
  watcher_ = std::thread([this] { watch(); });
}

RandrVirtualDisplays::~RandrVirtualDisplays() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  watcher_.join();
  ::close(wakeFd_);
  {
    std::lock_guard lock(mutex_);
    // Our displays end with us: the person's desktop is given its room back.
    for (const auto& [id, own] : own_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), own.nameAtom);
    own_.clear();
    XSync(display_, False);
    fitFrameBuffer(true);
    XSync(display_, False);
    takeX11Error();
  }
  closeX11Display(events_);
  closeX11Display(display_);
}

RandrVirtualDisplays::Rect RandrVirtualDisplays::rectOf(const Own& own) const {
  return Rect{own.x, own.y, own.size.width, own.size.height};
}

std::map<DisplayID, RandrVirtualDisplays::Rect> RandrVirtualDisplays::realRects() const {
  std::map<DisplayID, Rect> out;
  Monitors monitors(display_);
  for (const auto& m : monitors) {
    const DisplayID id = monitorID(m);
    if (own_.contains(id)) continue;
    out[id] = Rect{m.x, m.y, m.width, m.height};
  }
  return out;
}

unsigned long RandrVirtualDisplays::spareOutput() const {
  const Window root = DefaultRootWindow(display_);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
  if (!resources) return 0;
  std::set<unsigned long> used;
  {
    Monitors monitors(display_);
    for (const auto& m : monitors) {
      for (int i = 0; i < m.noutput; ++i) used.insert(m.outputs[i]);
    }
  }
  for (const auto& [id, own] : own_) used.insert(own.output);
  unsigned long spare = 0;
  for (int i = 0; i < resources->noutput && spare == 0; ++i) {
    const RROutput output = resources->outputs[i];
    if (used.contains(output)) continue;
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources, output);
    if (info && info->connection != RR_Connected && info->crtc == 0) spare = output;
    if (info) XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return spare;
}

bool RandrVirtualDisplays::setMonitor(const Own& own, bool replace) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, own.output ? 1 : 0);
  if (!monitor) return false;
  Rect rect = rectOf(own);
  if (own.mirrorOf != kNoDisplay) {
    const auto source = own_.find(own.mirrorOf);
    if (source != own_.end()) {
      rect = rectOf(source->second);
    } else {
      const auto real = realRects();
      if (const auto it = real.find(own.mirrorOf); it != real.end()) rect = it->second;
    }
  }
  monitor->name = own.nameAtom;
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = rect.x;
  monitor->y = rect.y;
  monitor->width = rect.width;
  monitor->height = rect.height;
  monitor->mwidth = millimetres(rect.width);
  monitor->mheight = millimetres(rect.height);
  if (own.output) monitor->outputs[0] = own.output;
  // The server refuses a monitor whose name it has: a change is a delete and a set.
  if (replace) XRRDeleteMonitor(display_, DefaultRootWindow(display_), own.nameAtom);
  XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
  XRRFreeMonitors(monitor);
  return true;
}

bool RandrVirtualDisplays::fitFrameBuffer(bool allowShrink, const std::map<DisplayID, Rect>* plannedReal) {
  const Window root = DefaultRootWindow(display_);
  int right = 0;
  int bottom = 0;
  for (const auto& [id, rect] : plannedReal ? *plannedReal : realRects()) {
    right = std::max(right, rect.x + rect.width);
    bottom = std::max(bottom, rect.y + rect.height);
  }
  for (const auto& [id, own] : own_) {
    if (own.mirrorOf != kNoDisplay) continue;
    right = std::max(right, own.x + own.size.width);
    bottom = std::max(bottom, own.y + own.size.height);
  }
  if (right <= 0 || bottom <= 0) return true;  // nothing shows: leave the frame as it is
  if (right > maximum_.width || bottom > maximum_.height) return false;
  // Asked of the server: Xlib's own idea of the screen size follows only the events this
  // connection reads, and it reads none.
  Window rootReturn = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(display_, root, &rootReturn, &x, &y, &width, &height, &border, &depth)) return false;
  const int wantWidth = allowShrink ? right : std::max(static_cast<int>(width), right);
  const int wantHeight = allowShrink ? bottom : std::max(static_cast<int>(height), bottom);
  if (wantWidth == static_cast<int>(width) && wantHeight == static_cast<int>(height)) return true;
  XRRSetScreenSize(display_, root, wantWidth, wantHeight, millimetres(wantWidth), millimetres(wantHeight));
  XSync(display_, False);
  return takeX11Error() == 0;
}

std::expected<DisplayID, VirtualDisplayRefusal> RandrVirtualDisplays::create(const VirtualDisplayDescriptor& descriptor,
                                                                             int x, int y) {
  std::lock_guard lock(mutex_);
  const auto& p = descriptor.pixels;
  if (p.width < 1 || p.height < 1 || x < 0 || y < 0 || x > maximum_.width - p.width ||
      y > maximum_.height - p.height) {
    return std::unexpected(VirtualDisplayRefusal::noRoom);
  }
  // Monitor names are unique on a server: a second display of the same name takes a number.
  std::string name = descriptor.name.empty() ? "Tavrel" : descriptor.name;
  {
    Monitors monitors(display_);
    auto taken = [&](const std::string& candidate) {
      const Atom atom = XInternAtom(display_, candidate.c_str(), True);
      return atom != None && std::any_of(monitors.begin(), monitors.end(),
                                         [&](const XRRMonitorInfo& m) { return m.name == atom; });
    };
    for (int n = 2; taken(name); ++n) name = (descriptor.name.empty() ? "Tavrel" : descriptor.name) + " (" + std::to_string(n) + ")";
  }
  Own own;
  own.nameAtom = XInternAtom(display_, name.c_str(), False);
  own.output = spareOutput();
  own.descriptor = descriptor;
  own.size = p;
  own.x = x;
  own.y = y;
  const DisplayID id = own.output ? static_cast<DisplayID>(own.output) : static_cast<DisplayID>(own.nameAtom) | kOwnAtomBit;
  own_[id] = own;
  if (!fitFrameBuffer(false)) {
    own_.erase(id);
    return std::unexpected(VirtualDisplayRefusal::noRoom);
  }
  setMonitor(own, false);
  XSync(display_, False);
  if (takeX11Error() != 0) {
    own_.erase(id);
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), own.nameAtom);
    XSync(display_, False);
    takeX11Error();
    fitFrameBuffer(true);
    return std::unexpected(VirtualDisplayRefusal::refused);
  }
  return id;
}

std::vector<DisplayPixelSize> RandrVirtualDisplays::modes(DisplayID id) const {
  std::lock_guard lock(mutex_);
  const auto it = own_.find(id);
  if (it == own_.end()) return {};
  return {it->second.size};
}

int RandrVirtualDisplays::configure(const std::vector<DisplayConfigurationStep>& steps) {
  std::lock_guard lock(mutex_);
  auto real = realRects();
  auto own = own_;
  for (const auto& step : steps) {
    const auto mine = own.find(step.id);
    if (mine == own.end() && !real.contains(step.id)) return kConfigurationIllegal;
    if (mine == own.end() && (step.mirrorOf || step.size)) return kConfigurationIllegal;
    if (step.mirrorOf && *step.mirrorOf != kNoDisplay && !own.contains(*step.mirrorOf) &&
        !real.contains(*step.mirrorOf)) {
      return kConfigurationIllegal;
    }
    if (step.size && (step.size->width < 1 || step.size->height < 1 ||
                      step.size->width > mine->second.descriptor.maxPixels.width ||
                      step.size->height > mine->second.descriptor.maxPixels.height)) {
      return kConfigurationIllegal;
    }
  }
  std::map<DisplayID, Rect> movedReal;
  for (const auto& step : steps) {
    if (const auto mine = own.find(step.id); mine != own.end()) {
      Own& o = mine->second;
      if (step.size) o.size = *step.size;
      if (step.mirrorOf) o.mirrorOf = *step.mirrorOf == step.id ? kNoDisplay : *step.mirrorOf;
      if (step.origin) {
        o.x = step.origin->first;
        o.y = step.origin->second;
      }
    } else if (step.origin) {
      Rect r = real[step.id];
      r.x = step.origin->first;
      r.y = step.origin->second;
      real[step.id] = r;
      movedReal[step.id] = r;
    }
  }
  // X starts at (0,0): shift the whole arrangement when it reaches further left or up.
  int minX = INT_MAX;
  int minY = INT_MAX;
  for (const auto& [id, r] : real) {
    minX = std::min(minX, r.x);
    minY = std::min(minY, r.y);
  }
  for (const auto& [id, o] : own) {
    if (o.mirrorOf != kNoDisplay) continue;
    minX = std::min(minX, o.x);
    minY = std::min(minY, o.y);
  }
  const int shiftX = minX != INT_MAX && minX < 0 ? -minX : 0;
  const int shiftY = minY != INT_MAX && minY < 0 ? -minY : 0;
  if (shiftX || shiftY) {
    for (auto& [id, r] : real) {
      r.x += shiftX;
      r.y += shiftY;
      movedReal[id] = r;
    }
    for (auto& [id, o] : own) {
      o.x += shiftX;
      o.y += shiftY;
    }
  }
  const auto previous = own_;
  own_ = own;
  if (!fitFrameBuffer(false, &real)) {
    own_ = previous;
    return kConfigurationIllegal;
  }
  const Window root = DefaultRootWindow(display_);
  if (!movedReal.empty()) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    for (const auto& [id, r] : movedReal) {
      if (!resources || (id & kOwnAtomBit)) continue;
      XRROutputInfo* output = XRRGetOutputInfo(display_, resources, id);
      if (output && output->crtc) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output->crtc);
        if (crtc) {
          XRRSetCrtcConfig(display_, resources, output->crtc, CurrentTime, r.x, r.y, crtc->mode, crtc->rotation,
                           crtc->outputs, crtc->noutput);
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (output) XRRFreeOutputInfo(output);
    }
    if (resources) XRRFreeScreenResources(resources);
  }
  for (const auto& [id, o] : own_) {
    const auto before = previous.find(id);
    const bool same = before != previous.end() && before->second.x == o.x && before->second.y == o.y &&
                      before->second.size == o.size && before->second.mirrorOf == o.mirrorOf;
    if (!same || o.mirrorOf != kNoDisplay || !movedReal.empty()) setMonitor(o, true);
  }
  XSync(display_, False);
  const int error = takeX11Error();
  fitFrameBuffer(true);
  return error == 0 ? 0 : kConfigurationFailed;
}

void RandrVirtualDisplays::terminate(DisplayID id) {
  std::lock_guard lock(mutex_);
  const auto it = own_.find(id);
  if (it == own_.end()) return;
  const Atom name = it->second.nameAtom;
  own_.erase(it);
  XRRDeleteMonitor(display_, DefaultRootWindow(display_), name);
  XSync(display_, False);
  takeX11Error();
  // A mirror of the display that went shows its own picture again.
  for (auto& [other, o] : own_) {
    if (o.mirrorOf == id) {
      o.mirrorOf = kNoDisplay;
      setMonitor(o, true);
    }
  }
  fitFrameBuffer(true);
}

std::vector<DisplayID> RandrVirtualDisplays::ownDisplays() const {
  std::lock_guard lock(mutex_);
  std::vector<DisplayID> out;
  for (const auto& [id, own] : own_) out.push_back(id);
  return out;
}

std::optional<std::uint32_t> RandrVirtualDisplays::serial(DisplayID id) const {
  std::lock_guard lock(mutex_);
  const auto it = own_.find(id);
  if (it == own_.end()) return std::nullopt;
  return it->second.descriptor.serial;
}

void RandrVirtualDisplays::watch() {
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
      std::vector<DisplayID> gone;
      {
        std::lock_guard lock(mutex_);
        Monitors monitors(events_);
        for (auto it = own_.begin(); it != own_.end();) {
          const Atom name = it->second.nameAtom;
          const bool listed = std::any_of(monitors.begin(), monitors.end(),
                                          [&](const XRRMonitorInfo& m) { return m.name == name; });
          if (listed) {
            ++it;
            continue;
          }
          gone.push_back(it->first);
          it = own_.erase(it);
        }
        if (!gone.empty()) fitFrameBuffer(true);
      }
      for (const auto id : gone) notifyTerminated(id);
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

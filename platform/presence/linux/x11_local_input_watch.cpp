#include "platform/presence/linux/x11_local_input_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/presence/linux/stop_woken_reader.h"
#include "platform/presence/linux/xinput_version.h"
#include "platform/x11/x11_errors.h"
#include "platform/x11/x11_injection_devices.h"

namespace tavrel {

namespace {

constexpr int kWheelFirst = 4;
constexpr int kWheelLast = 7;

}  // namespace

// One start's connection and thread; the handler and its liveness flag go with it.
struct X11LocalInputWatch::Reader {
  Display* display = nullptr;
  int opcode = 0;
  int wakeFd = -1;
  WeakExecutor executor;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> stopping{false};
  std::atomic<bool> alive{true};
  std::thread thread;

  // Read on the reader thread only.
  std::set<int> injection;
  std::map<int, std::set<int>> scrollValuators;  // source device -> its scroll axes
  std::map<int, std::pair<double, double>> positions;  // master pointer -> last position

  ~Reader() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (display) closeX11Display(display);
  }

  void readDevices() {
    const auto ids = x11InjectionDeviceIds(display);
    injection = std::set<int>(ids.begin(), ids.end());
    scrollValuators.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
      for (int c = 0; c < devices[i].num_classes; ++c) {
        if (devices[i].classes[c]->type != XIScrollClass) continue;
        const auto* scroll = reinterpret_cast<const XIScrollClassInfo*>(devices[i].classes[c]);
        scrollValuators[devices[i].deviceid].insert(scroll->number);
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  std::optional<std::pair<double, double>> pointerAt(int master) {
    Window root = 0, child = 0;
    double rootX = 0, rootY = 0, winX = 0, winY = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    const bool ok = XIQueryPointer(display, master, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                                   &winY, &buttons, &mods, &group);
    if (buttons.mask) XFree(buttons.mask);
    takeX11Error();
    if (!ok) return std::nullopt;
    return std::make_pair(rootX, rootY);
  }

  void select() {
    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw, XI_RawKeyPress);
    XISetMask(raw, XI_RawButtonPress);
    XISetMask(raw, XI_RawMotion);
    unsigned char changes[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(changes, XI_HierarchyChanged);
    XISetMask(changes, XI_DeviceChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw, raw}, {XIAllDevices, sizeof changes, changes}};
    XISelectEvents(display, DefaultRootWindow(display), masks, 2);
    readDevices();
    int count = 0;
    XIDeviceInfo* masters = XIQueryDevice(display, XIAllMasterDevices, &count);
    for (int i = 0; masters && i < count; ++i) {
      if (masters[i].use != XIMasterPointer) continue;
      if (auto at = pointerAt(masters[i].deviceid)) positions[masters[i].deviceid] = *at;
    }
    if (masters) XIFreeDeviceInfo(masters);
    XSync(display, False);
  }

  struct Motion {
    bool local = false;
    bool injected = false;
  };

  // Everything queued now, as one batch; pointer travel once per master at its end.
  std::vector<LocalInputEvent> drain() {
    std::vector<LocalInputEvent> batch;
    std::map<int, Motion> moved;
    bool devicesChanged = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_HierarchyChanged || cookie->evtype == XI_DeviceChanged) {
        devicesChanged = true;
      } else {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool injected = injection.contains(raw->sourceid);
        if (raw->evtype == XI_RawKeyPress) {
          if (!(raw->flags & XIKeyRepeat)) batch.push_back({LocalInputKind::keyDown, 0, injected});
        } else if (raw->evtype == XI_RawButtonPress) {
          const bool wheel = raw->detail >= kWheelFirst && raw->detail <= kWheelLast;
          // A wheel click that only stands in for smooth scrolling was counted as scrolling.
          if (!(wheel && (raw->flags & XIPointerEmulated))) {
            batch.push_back({wheel ? LocalInputKind::scrolled : LocalInputKind::buttonDown, 0, injected});
          }
        } else if (raw->evtype == XI_RawMotion) {
          const auto& axes = scrollValuators[raw->sourceid];
          bool scrolled = false;
          bool travelled = false;
          for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
            if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
            if (axes.contains(axis)) {
              scrolled = true;
            } else if (axis < 2) {
              travelled = true;
            }
          }
          if (scrolled) batch.push_back({LocalInputKind::scrolled, 0, injected});
          if (travelled) (injected ? moved[raw->deviceid].injected : moved[raw->deviceid].local) = true;
        }
      }
      XFreeEventData(display, cookie);
    }
    for (const auto& [master, motion] : moved) {
      const auto at = pointerAt(master);
      if (!at) continue;
      double travel = 0;
      if (const auto last = positions.find(master); last != positions.end()) {
        travel = std::fabs(at->first - last->second.first) + std::fabs(at->second - last->second.second);
      }
      positions[master] = *at;
      // Travel that injected motion shares with local motion is not the person's alone.
      batch.push_back({LocalInputKind::pointerMoved, travel, motion.injected});
    }
    if (devicesChanged) readDevices();
    return batch;
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping) {
      auto batch = drain();
      if (!batch.empty()) {
        executor.post([handler = handler, live = live, batch = std::move(batch)] {
          if (*live) (*handler)(batch);
        });
      }
      // The pointer and device queries read what came meanwhile off the socket: the socket
      // then has nothing to wake the poll for.
      if (XQLength(display) > 0) continue;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wakeFd, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        noteX11ConnectionHungUp(display);
        alive = false;
        return;
      }
    }
  }
};

std::shared_ptr<X11LocalInputWatch> X11LocalInputWatch::open(std::string displayName) {
  Display* probe = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!probe) return nullptr;
  int opcode = 0;
  const bool usable = hasXInput22(probe, opcode);
  closeX11Display(probe);
  if (!usable) return nullptr;
  return std::shared_ptr<X11LocalInputWatch>(new X11LocalInputWatch(std::move(displayName)));
}

X11LocalInputWatch::X11LocalInputWatch(std::string displayName) : displayName_(std::move(displayName)) {}

X11LocalInputWatch::~X11LocalInputWatch() { stop(); }

std::expected<void, std::string> X11LocalInputWatch::start(Executor& executor, Handler handler) {
  stop();
  auto reader = std::make_unique<Reader>();
  reader->display = openX11Display(displayName_.empty() ? nullptr : displayName_.c_str());
  if (!reader->display) return std::unexpected(std::string("the X display cannot be reached"));
  if (!hasXInput22(reader->display, reader->opcode)) return std::unexpected(std::string("the X display has no XInput 2.2"));
  reader->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reader->wakeFd < 0) return std::unexpected(std::string("no event descriptor"));
  reader->executor = executor.weak();
  reader->handler = std::make_shared<Handler>(std::move(handler));
  reader->select();
  reader->thread = std::thread([raw = reader.get()] { raw->run(); });
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
  return {};
}

void X11LocalInputWatch::stop() { stopWokenReader(mutex_, reader_); }

bool X11LocalInputWatch::isAlive() const {
  std::lock_guard lock(mutex_);
  return reader_ && reader_->alive;
}

}  // namespace tavrel

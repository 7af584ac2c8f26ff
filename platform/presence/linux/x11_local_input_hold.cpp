#include "platform/presence/linux/x11_local_input_hold.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/keys/key_monitors.h"
#include "platform/presence/linux/held_devices_guard.h"
#include "platform/presence/linux/xinput_version.h"
#include "platform/x11/x11_errors.h"
#include "platform/x11/x11_injection_devices.h"

namespace tavrel {

namespace {

// The chord modifier a key stands for, by what it types at its first level; 0 for others.
std::uint32_t modifierOf(Display* display, int keycode) {
  switch (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0)) {
    case XK_Shift_L:
    case XK_Shift_R:
      return key_modifier::shift;
    case XK_Control_L:
    case XK_Control_R:
      return key_modifier::control;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return key_modifier::option;
    case XK_Super_L:
    case XK_Super_R:
      return key_modifier::command;
    default:
      return 0;
  }
}

struct DeviceTable {
  struct Entry {
    int id = 0;
    int use = 0;
    int attachment = 0;
    std::string name;
  };
  std::map<int, Entry> devices;

  explicit DeviceTable(Display* display) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; info && i < count; ++i) {
      devices[info[i].deviceid] = {info[i].deviceid, info[i].use, info[i].attachment, info[i].name ? info[i].name : ""};
    }
    if (info) XIFreeDeviceInfo(info);
  }

  // The master `device` should go back to: the recorded one, else one of the recorded name.
  std::optional<int> master(const HeldDevice& device) const {
    const auto found = devices.find(device.master);
    const auto isMaster = [](const Entry& entry) { return entry.use == XIMasterPointer || entry.use == XIMasterKeyboard; };
    if (found != devices.end() && isMaster(found->second) && found->second.name == device.masterName) return device.master;
    for (const auto& [id, entry] : devices) {
      if (isMaster(entry) && entry.name == device.masterName) return id;
    }
    return std::nullopt;
  }
};

bool attach(Display* display, int device, int master) {
  XIAttachSlaveInfo change{XIAttachSlave, device, master};
  takeX11Error();
  XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&change), 1);
  XSync(display, False);
  return takeX11Error() == 0;
}

}  // namespace

// The connection, the held devices and the reader thread of one engagement.
struct X11LocalInputHold::Session {
  struct Held {
    HeldDevice record;
    bool grabbed = false;
  };

  Display* display = nullptr;
  int opcode = 0;
  int wakeFd = -1;
  X11LocalInputHold::Method method = X11LocalInputHold::Method::grab;
  HeldDevicesGuard guard;
  std::set<int> injection;
  // Guards the connection and the tables between the reader thread and release().
  std::mutex xlock;
  std::map<int, Held> held;
  std::map<int, std::set<int>> pressed;  // held keyboard -> keycodes down
  std::atomic<bool> stopping{false};
  std::thread thread;

  Session(std::filesystem::path guardFile, std::string screen) : guard(std::move(guardFile), std::move(screen)) {}
  ~Session() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (display) closeX11Display(display);
  }

  static void setKeyMask(unsigned char* mask) {
    XISetMask(mask, XI_KeyPress);
    XISetMask(mask, XI_KeyRelease);
  }

  bool grab(int device) {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    setKeyMask(mask);
    XISetMask(mask, XI_ButtonPress);
    XISetMask(mask, XI_ButtonRelease);
    XISetMask(mask, XI_Motion);
    XIEventMask events{device, sizeof mask, mask};
    takeX11Error();
    const Status status = XIGrabDevice(display, device, DefaultRootWindow(display), CurrentTime, None, XIGrabModeAsync,
                                       XIGrabModeAsync, False, &events);
    return status == Success && takeX11Error() == 0;
  }

  bool detach(int device) {
    XIDetachSlaveInfo change{XIDetachSlave, device};
    takeX11Error();
    XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&change), 1);
    XSync(display, False);
    if (takeX11Error() != 0) return false;
    // A floating keyboard's presses come here only when asked for by its own id.
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    setKeyMask(mask);
    XIEventMask events{device, sizeof mask, mask};
    XISelectEvents(display, DefaultRootWindow(display), &events, 1);
    return true;
  }

  // Every attached slave that is not ours to inject through and not held yet.
  std::vector<HeldDevice> candidates() const {
    const DeviceTable table(display);
    std::vector<HeldDevice> out;
    for (const auto& [id, entry] : table.devices) {
      if (entry.use != XISlavePointer && entry.use != XISlaveKeyboard) continue;
      if (injection.contains(id) || held.contains(id)) continue;
      const auto master = table.devices.find(entry.attachment);
      out.push_back({id, entry.name, entry.attachment, master != table.devices.end() ? master->second.name : ""});
    }
    return out;
  }

  std::vector<HeldDevice> records() const {
    std::vector<HeldDevice> out;
    for (const auto& [id, device] : held) out.push_back(device.record);
    return out;
  }

  // Takes `devices` out of play; the first that cannot be taken, by name.
  std::optional<std::string> hold(const std::vector<HeldDevice>& devices) {
    for (const auto& device : devices) {
      const bool grabFirst = method == X11LocalInputHold::Method::grab;
      bool grabbed = false;
      bool taken = false;
      if (grabFirst) {
        grabbed = taken = grab(device.id);
        if (!taken) taken = detach(device.id);
      } else {
        taken = detach(device.id);
        if (!taken) grabbed = taken = grab(device.id);
      }
      if (!taken) return device.name;
      held[device.id] = {device, grabbed};
    }
    return std::nullopt;
  }

  void giveBack() {
    for (const auto& [id, device] : held) {
      if (device.grabbed) {
        XIUngrabDevice(display, id, CurrentTime);
      } else if (const auto master = DeviceTable(display).master(device.record)) {
        attach(display, id, *master);
      }
    }
    XSync(display, False);
    takeX11Error();
    held.clear();
  }

  std::uint32_t modifiersOf(int keyboard) {
    std::uint32_t modifiers = 0;
    for (const int keycode : pressed[keyboard]) modifiers |= modifierOf(display, keycode);
    return modifiers;
  }

  // Posts the key with its chord modifiers through this connection's XTEST keyboard, holding
  // only the modifiers that are not held there already.
  void passOn(int keycode, std::uint32_t modifiers) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    std::vector<KeyCode> down;
    const struct {
      std::uint32_t flag;
      KeySym sym;
    } needs[] = {{key_modifier::shift, XK_Shift_L}, {key_modifier::option, XK_Alt_L}, {key_modifier::command, XK_Super_L}};
    for (const auto& need : needs) {
      if (!(modifiers & need.flag)) continue;
      const KeyCode code = XKeysymToKeycode(display, need.sym);
      if (code == 0) continue;
      bool already = false;
      if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int m = 0; m < 8 && !already; ++m) {
          for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[m * map->max_keypermod + k] == code && (state.mods & (1U << m))) already = true;
          }
        }
        XFreeModifiermap(map);
      }
      if (already) continue;
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      down.push_back(code);
    }
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), True, CurrentTime);
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), False, CurrentTime);
    for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XFlush(display);
  }

  void keyEvent(const XIDeviceEvent& event) {
    if (!held.contains(event.sourceid)) return;
    auto& keys = pressed[event.sourceid];
    if (event.evtype == XI_KeyRelease) {
      keys.erase(event.detail);
      return;
    }
    if (event.flags & XIKeyRepeat) return;
    const std::uint32_t modifier = modifierOf(display, event.detail);
    if (modifier == 0 && localInputHoldPassesKey(modifiersOf(event.sourceid))) passOn(event.detail, modifiersOf(event.sourceid));
    keys.insert(event.detail);
  }

  void hierarchyChanged(const XIHierarchyEvent& event) {
    bool added = false;
    for (int i = 0; i < event.num_info; ++i) {
      const auto& info = event.info[i];
      if (info.flags & XISlaveRemoved) {
        held.erase(info.deviceid);
        pressed.erase(info.deviceid);
      }
      if (info.flags & (XISlaveAdded | XISlaveAttached | XIDeviceEnabled)) added = true;
    }
    if (!added) return;
    const auto more = candidates();
    if (more.empty()) return;
    hold(more);
    guard.record(records());
  }

  void read() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease) {
        keyEvent(*static_cast<const XIDeviceEvent*>(cookie->data));
      } else if (cookie->evtype == XI_HierarchyChanged) {
        hierarchyChanged(*static_cast<const XIHierarchyEvent*>(cookie->data));
      }
      XFreeEventData(display, cookie);
    }
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping) {
      {
        std::lock_guard lock(xlock);
        read();
      }
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFd, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        noteX11ConnectionHungUp(display);
        return;
      }
    }
  }
};

std::shared_ptr<X11LocalInputHold> X11LocalInputHold::open(Options options) {
  Display* probe = openX11Display(options.displayName.empty() ? nullptr : options.displayName.c_str());
  if (!probe) return nullptr;
  int opcode = 0;
  const bool usable = hasXInput22(probe, opcode) && XTestQueryExtension(probe, &opcode, &opcode, &opcode, &opcode);
  closeX11Display(probe);
  if (!usable) return nullptr;
  return std::shared_ptr<X11LocalInputHold>(new X11LocalInputHold(std::move(options)));
}

X11LocalInputHold::X11LocalInputHold(Options options) : options_(std::move(options)) {}

X11LocalInputHold::~X11LocalInputHold() { release(); }

std::expected<void, std::string> X11LocalInputHold::engage() {
  std::lock_guard lock(mutex_);
  if (session_) return {};
  Display* display = openX11Display(options_.displayName.empty() ? nullptr : options_.displayName.c_str());
  if (!display) return std::unexpected(std::string("the X display cannot be reached"));
  auto session = std::make_unique<Session>(options_.guardFile, DisplayString(display));
  session->display = display;
  session->method = options_.method;
  if (!hasXInput22(display, session->opcode)) return std::unexpected(std::string("the X display has no XInput 2.2"));
  session->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session->wakeFd < 0) return std::unexpected(std::string("no event descriptor"));
  const auto ids = x11InjectionDeviceIds(display);
  if (ids.empty()) return std::unexpected(std::string("the X display names no XTEST device to inject through"));
  session->injection = std::set<int>(ids.begin(), ids.end());

  unsigned char changes[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(changes, XI_HierarchyChanged);
  XIEventMask events{XIAllDevices, sizeof changes, changes};
  XISelectEvents(display, DefaultRootWindow(display), &events, 1);

  // The guard lists the devices before any leaves play, so a crash halfway is covered too.
  const auto devices = session->candidates();
  if (!options_.guardFile.empty() && !session->guard.record(devices)) {
    return std::unexpected(std::string("the guard file cannot be written (or another run holds it): ") +
                           options_.guardFile.string());
  }
  if (const auto refused = session->hold(devices)) {
    session->giveBack();
    session->guard.clear();
    return std::unexpected("the device \"" + *refused + "\" cannot be held");
  }
  XSync(display, False);
  session->thread = std::thread([raw = session.get()] { raw->run(); });
  session_ = std::move(session);
  return {};
}

void X11LocalInputHold::release() {
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(session_);
  }
  if (!session) return;
  session->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(session->wakeFd, &one, sizeof one);
  if (session->thread.joinable()) session->thread.join();
  session->giveBack();
  session->guard.clear();
}

bool X11LocalInputHold::isEngaged() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

int X11LocalInputHold::giveBackLeftBehind() {
  if (options_.guardFile.empty()) return 0;
  Display* display = openX11Display(options_.displayName.empty() ? nullptr : options_.displayName.c_str());
  if (!display) return 0;
  HeldDevicesGuard guard(options_.guardFile, DisplayString(display));
  int given = 0;
  if (const auto left = guard.leftBehind()) {
    const DeviceTable table(display);
    for (const auto& device : *left) {
      const auto now = table.devices.find(device.id);
      if (now == table.devices.end() || now->second.name != device.name || now->second.use != XIFloatingSlave) continue;
      if (const auto master = table.master(device); master && attach(display, device.id, *master)) ++given;
    }
    guard.clear();
  }
  closeX11Display(display);
  return given;
}

}  // namespace tavrel

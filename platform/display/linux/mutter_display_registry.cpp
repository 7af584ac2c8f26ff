#include "platform/display/linux/mutter_display_registry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <set>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

std::expected<MutterDisplayState, std::string> askState(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", nullptr, &reply,
                         "") < 0) {
    return std::unexpected("DisplayConfig did not answer");
  }
  auto state = MutterDisplayState::read(reply);
  sd_bus_message_unref(reply);
  // The physical sizes are only in the older description of the hardware; without it (virtual
  // monitors are not in it) they stay unknown.
  reply = nullptr;
  if (state && sd_bus_call_method(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetResources", nullptr,
                                  &reply, "") >= 0) {
    state->readPhysicalSizes(reply);
  }
  sd_bus_message_unref(reply);
  return state;
}

// Whether the compositor has the monitors on: PowerSaveMode 0 is on, 1-3 the stages of off,
// -1 "unknown" (as is a compositor that does not say).
bool poweredOn(sd_bus* bus) {
  std::int32_t mode = 0;
  if (sd_bus_get_property_trivial(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "PowerSaveMode", nullptr,
                                  'i', &mode) < 0) {
    return true;
  }
  return mode <= 0;
}

std::string identityOf(const MutterMonitor& monitor) {
  std::string key = monitor.connector;
  for (const auto* part : {&monitor.vendor, &monitor.product, &monitor.serial}) {
    key += '\0';
    key += *part;
  }
  return key;
}

}  // namespace

struct MutterDisplayRegistry::Signals {
  static int onMonitorsChanged(sd_bus_message* message, void* registry, sd_bus_error*) {
    auto* self = static_cast<MutterDisplayRegistry*>(registry);
    if (isFromOwner(self->bus_, message, kDisplayConfig)) self->reread();
    return 0;
  }

  static int onPropertiesChanged(sd_bus_message* message, void* registry, sd_bus_error*) {
    auto* self = static_cast<MutterDisplayRegistry*>(registry);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface ||
        std::strcmp(interface, kDisplayConfig) != 0) {
      return 0;
    }
    if (isFromOwner(self->bus_, message, kDisplayConfig)) self->reread();
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* registry, sd_bus_error*) {
    auto* self = static_cast<MutterDisplayRegistry*>(registry);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || !name ||
        std::strcmp(name, kDisplayConfig) != 0) {
      return 0;
    }
    // Gone: no displays until a compositor lists them again.
    if ((!after || !*after) || !self->reread()) {
      self->ids_.clear();
      self->publish({});
    }
    return 0;
  }
};

std::unique_ptr<MutterDisplayRegistry> MutterDisplayRegistry::open(const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  std::unique_ptr<MutterDisplayRegistry> registry(new MutterDisplayRegistry(bus, wakeFd));
  if (!registry->reread()) return nullptr;
  registry->watcher_ = std::thread([raw = registry.get()] { raw->watch(); });
  return registry;
}

MutterDisplayRegistry::MutterDisplayRegistry(sd_bus* bus, int wakeFd) : bus_(bus), wakeFd_(wakeFd) {
  sd_bus_match_signal(bus_, nullptr, nullptr, kDisplayConfigPath, kDisplayConfig, "MonitorsChanged",
                      &Signals::onMonitorsChanged, this);
  sd_bus_match_signal(bus_, nullptr, nullptr, kDisplayConfigPath, "org.freedesktop.DBus.Properties",
                      "PropertiesChanged", &Signals::onPropertiesChanged, this);
  // From the bus itself, so no owner check: a compositor that restarts lists its monitors anew.
  sd_bus_add_match(bus_, nullptr,
                   "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.gnome.Mutter.DisplayConfig'",
                   &Signals::onOwnerChanged, this);
}

MutterDisplayRegistry::~MutterDisplayRegistry() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  ::close(wakeFd_);
  sd_bus_flush_close_unref(bus_);
}

std::vector<DisplayRecord> MutterDisplayRegistry::displays() const {
  std::lock_guard lock(mutex_);
  return table_;
}

DisplayID MutterDisplayRegistry::idOf(const MutterMonitor& monitor) {
  const auto [entry, added] = ids_.try_emplace(identityOf(monitor), nextId_);
  if (added) ++nextId_;
  return entry->second;
}

bool MutterDisplayRegistry::reread() {
  const auto state = askState(bus_);
  if (!state) return false;
  // Monitors no longer listed give up their identifiers.
  std::set<std::string> listed;
  for (const auto& monitor : state->monitors) listed.insert(identityOf(monitor));
  std::erase_if(ids_, [&](const auto& entry) { return !listed.contains(entry.first); });
  publish(state->table([this](const MutterMonitor& monitor) { return idOf(monitor); }, poweredOn(bus_)));
  return true;
}

void MutterDisplayRegistry::publish(std::vector<DisplayRecord> table) {
  {
    std::lock_guard lock(mutex_);
    if (table == table_) return;
    table_ = std::move(table);
  }
  notifyChanged();
}

void MutterDisplayRegistry::watch() {
  while (true) {
    const int timeout = processBus(bus_);
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // The bus is gone: nothing more will change what is known.
      processBus(bus_);
      return;
    }
  }
}

}  // namespace tavrel

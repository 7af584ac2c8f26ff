#include "platform/notifications/linux/bus_notification_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/notifications/notification_store.h"
#include "platform/notifications/notification_text.h"

namespace tavrel {

namespace {

constexpr const char* kNotifyRule =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify',path='/org/freedesktop/"
    "Notifications'";
// A rule nothing sends to: enough to learn whether the bus lets us monitor.
constexpr const char* kProbeRule = "type='method_call',interface='quolm.tavrel.NeverSent'";
// Hints beyond this many are not looked at.
constexpr int kMaxHintsRead = 64;

std::string sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string("unix:path=") + runtime + "/bus";
  }
  return {};
}

// The "desktop-entry" hint, read from the a{sv} the message stands at; empty when absent.
std::string readDesktopEntryHint(sd_bus_message* message) {
  std::string entry;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return entry;
  for (int read = 0; read < kMaxHintsRead; ++read) {
    if (sd_bus_message_enter_container(message, 'e', "sv") <= 0) break;
    const char* key = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0) break;
    const char* contents = nullptr;
    if (std::strcmp(key, "desktop-entry") == 0 && sd_bus_message_peek_type(message, nullptr, &contents) > 0 &&
        contents && std::strcmp(contents, "s") == 0) {
      const char* value = nullptr;
      if (sd_bus_message_read(message, "v", "s", &value) >= 0 && value) entry = value;
    } else if (sd_bus_message_skip(message, "v") < 0) {
      break;
    }
    if (sd_bus_message_exit_container(message) < 0) break;
  }
  return entry;
}

}  // namespace

BusNotificationMonitor::~BusNotificationMonitor() { stop(); }

std::optional<ObservedNotification> BusNotificationMonitor::readNotify(sd_bus_message* message) {
  if (!sd_bus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) return std::nullopt;
  if (!sd_bus_message_has_signature(message, "susssasa{sv}i")) return std::nullopt;
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  if (sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body) < 0) return std::nullopt;
  ObservedNotification seen{boundedNotificationText(app ? app : "", NotificationStore::kMaxNameBytes, false), {},
                            boundedNotificationText(summary ? summary : "", NotificationStore::kMaxSummaryBytes, true),
                            boundedNotificationText(body ? body : "", NotificationStore::kMaxBodyBytes, true)};
  if (sd_bus_message_skip(message, "as") >= 0) {
    seen.desktopEntry = boundedNotificationText(readDesktopEntryHint(message), NotificationStore::kMaxNameBytes, false);
  }
  return seen;
}

sd_bus* BusNotificationMonitor::connectAsMonitor(const char* rule) const {
  const std::string address = busAddress_.empty() ? sessionBusAddress() : busAddress_;
  if (address.empty()) return nullptr;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_monitor(bus, 1) < 0 || sd_bus_set_method_call_timeout(bus, 2'000'000) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int called = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr, "asu", 1,
                                        rule, 0U);
  sd_bus_error_free(&error);
  if (called < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

bool BusNotificationMonitor::canMonitor() {
  sd_bus* bus = connectAsMonitor(kProbeRule);
  if (!bus) return false;
  sd_bus_flush_close_unref(bus);
  return true;
}

bool BusNotificationMonitor::start(std::function<void(ObservedNotification)> onNotify) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return true;
  sd_bus* bus = connectAsMonitor(kNotifyRule);
  if (!bus) return false;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    sd_bus_flush_close_unref(bus);
    return false;
  }
  thread_ = std::thread([this, bus, fd = stopFd_, onNotify = std::move(onNotify)]() mutable {
    run(bus, fd, std::move(onNotify));
  });
  return true;
}

void BusNotificationMonitor::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

void BusNotificationMonitor::run(sd_bus* bus, int stopFd, std::function<void(ObservedNotification)> onNotify) {
  for (;;) {
    sd_bus_message* message = nullptr;
    const int processed = sd_bus_process(bus, &message);
    if (processed < 0) break;
    if (message) {
      const bool gone = sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected");
      if (!gone) {
        if (auto seen = readNotify(message)) onNotify(std::move(*seen));
      }
      sd_bus_message_unref(message);
      if (gone) break;
      continue;
    }
    if (processed > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stopFd, POLLIN, 0}};
    std::uint64_t usec = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace tavrel

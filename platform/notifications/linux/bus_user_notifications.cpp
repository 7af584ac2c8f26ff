#include "platform/notifications/linux/bus_user_notifications.h"

#include <systemd/sd-bus.h>

namespace tavrel {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kOwnDesktopEntry = "quolm.tavrel";

sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) return sd_bus_open_user(&bus) < 0 ? nullptr : bus;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

NotificationAuthorizationStatus BusUserNotifications::status() const {
  sd_bus* bus = connect(busAddress_);
  if (!bus) return NotificationAuthorizationStatus::denied;
  sd_bus_message* reply = nullptr;
  int hasOwner = 0;
  const bool asked = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", nullptr, &reply, "s", kServerName) >= 0 &&
                     sd_bus_message_read(reply, "b", &hasOwner) >= 0;
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return asked && hasOwner ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
}

void BusUserNotifications::requestAuthorization(std::function<void(bool granted)> completion) {
  queue_->post([this, completion = std::move(completion)] {
    completion(status() == NotificationAuthorizationStatus::authorized);
  });
}

void BusUserNotifications::notificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) {
  queue_->post([this, completion = std::move(completion)] { completion(status()); });
}

void BusUserNotifications::post(const LocalNotification& notification) {
  queue_->post([this, notification] {
    sd_bus* bus = connect(busAddress_);
    if (!bus) return;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus, kServerName, "/org/freedesktop/Notifications", kServerName, "Notify", nullptr, &reply,
                       "susssasa{sv}i", "Tavrel", 0U, "", notification.title.c_str(), notification.body.c_str(), 0,
                       3, "suppress-sound", "b", 1, "x-tavrel-thread", "s", notification.threadID.c_str(),
                       // Marks them as this program's own, so they are never forwarded to the phones.
                       "desktop-entry", "s", kOwnDesktopEntry, -1);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
  });
}

}  // namespace tavrel

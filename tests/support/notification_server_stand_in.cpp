#include "tests/support/notification_server_stand_in.h"

#include <systemd/sd-bus.h>

#include <cerrno>

namespace tavrel::testing {

namespace {

int standInNotify(sd_bus_message* message, void* self, sd_bus_error*) {
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  if (sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
  const std::uint32_t id = static_cast<NotificationServerStandIn*>(self)->record({app, summary, body});
  return sd_bus_reply_method_return(message, "u", id);
}

int standInCapabilities(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "as", 2, "body", "actions");
}

int standInServerInformation(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "ssss", "stand-in", "tavrel tests", "1.0", "1.2");
}

int standInCloseNotification(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kStandInVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", standInNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", standInCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", standInServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", standInCloseNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

NotificationServerStandIn::NotificationServerStandIn(const std::string& address) {
  if (sd_bus_new(&bus_) < 0) return;
  if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
      sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               kStandInVtable, this) < 0 ||
      sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
    return;
  }
  serving_ = true;
  thread_ = std::thread([this] {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 20000);
    }
  });
}

NotificationServerStandIn::~NotificationServerStandIn() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::vector<NotificationServerStandIn::Shown> NotificationServerStandIn::shown() {
  std::lock_guard lock(lock_);
  return shown_;
}

std::uint32_t NotificationServerStandIn::record(Shown shown) {
  std::lock_guard lock(lock_);
  shown_.push_back(std::move(shown));
  return nextID_++;
}

}  // namespace tavrel::testing

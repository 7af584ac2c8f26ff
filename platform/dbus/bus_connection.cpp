#include "platform/dbus/bus_connection.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

namespace tavrel {

sd_bus* openBus(BusKind kind, const std::string& address, double callTimeoutSeconds) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    const int opened = kind == BusKind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    if (opened < 0) return nullptr;
  } else {
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
  }
  sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(callTimeoutSeconds * 1e6));
  return bus;
}

bool isFromOwner(sd_bus* bus, sd_bus_message* message, const char* name) {
  const char* sender = sd_bus_message_get_sender(message);
  if (!sender) return false;
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  const bool same = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner", nullptr, &reply, "s", name) >= 0 &&
                    sd_bus_message_read(reply, "s", &owner) >= 0 && owner && std::strcmp(owner, sender) == 0;
  sd_bus_message_unref(reply);
  return same;
}

std::optional<bool> readBoolProperty(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                     const char* property) {
  int value = 0;
  if (sd_bus_get_property_trivial(bus, destination, path, interface, property, nullptr, 'b', &value) < 0) {
    return std::nullopt;
  }
  return value != 0;
}

std::optional<std::uint32_t> readUintProperty(sd_bus* bus, const char* destination, const char* path,
                                              const char* interface, const char* property) {
  std::uint32_t value = 0;
  if (sd_bus_get_property_trivial(bus, destination, path, interface, property, nullptr, 'u', &value) < 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> readStringProperty(sd_bus* bus, const char* destination, const char* path,
                                              const char* interface, const char* property) {
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, destination, path, interface, property, nullptr, &value) < 0 || !value) {
    return std::nullopt;
  }
  std::string text(value);
  std::free(value);
  return text;
}

int processBus(sd_bus* bus) {
  while (sd_bus_process(bus, nullptr) > 0) {
  }
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000U + now.tv_nsec / 1000U;
  return until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999U) / 1000U);
}

}  // namespace tavrel

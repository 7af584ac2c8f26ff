#include "platform/appearance/desktop_color_scheme.h"

#include <systemd/sd-bus.h>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The value inside the answer's variant, which some portals wrap in a second variant.
std::optional<std::uint32_t> readSchemeValue(sd_bus_message* reply) {
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(reply, nullptr, &contents) < 0 || !contents) return std::nullopt;
  if (std::string(contents) == "v") {
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "v") < 0) return std::nullopt;
    const auto inner = readSchemeValue(reply);
    sd_bus_message_exit_container(reply);
    return inner;
  }
  if (std::string(contents) != "u") return std::nullopt;
  std::uint32_t value = 0;
  if (sd_bus_message_read(reply, "v", "u", &value) < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<DesktopColorScheme> readDesktopColorScheme(const std::string& busAddress, double timeoutSeconds) {
  sd_bus* bus = openBus(BusKind::session, busAddress, timeoutSeconds);
  if (!bus) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<std::uint32_t> value;
  if (sd_bus_call_method(bus, kPortal, kPortalPath, kSettings, "Read", &error, &reply, "ss",
                         "org.freedesktop.appearance", "color-scheme") >= 0) {
    value = readSchemeValue(reply);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (!value) return std::nullopt;
  switch (*value) {
    case 1: return DesktopColorScheme::dark;
    case 2: return DesktopColorScheme::light;
    default: return DesktopColorScheme::noPreference;
  }
}

}  // namespace tavrel

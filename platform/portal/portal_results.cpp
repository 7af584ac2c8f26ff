#include "platform/portal/portal_results.h"

#include <systemd/sd-bus.h>

namespace tavrel {

namespace {

void skipValue(sd_bus_message* message) { sd_bus_message_skip(message, "v"); }

// The monitors of a "streams" value (a(ua{sv})) the message stands in.
std::vector<PortalResults::Stream> readStreams(sd_bus_message* value) {
  std::vector<PortalResults::Stream> streams;
  if (sd_bus_message_enter_container(value, 'a', "(ua{sv})") <= 0) return streams;
  while (sd_bus_message_enter_container(value, 'r', "ua{sv}") > 0) {
    PortalResults::Stream stream;
    bool placed = false;
    sd_bus_message_read(value, "u", &stream.node);
    if (sd_bus_message_enter_container(value, 'a', "{sv}") > 0) {
      while (sd_bus_message_enter_container(value, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(value, "s", &name);
        const std::string property = name ? name : "";
        std::int32_t a = 0;
        std::int32_t b = 0;
        const char* text = nullptr;
        if (property == "position" && sd_bus_message_read(value, "v", "(ii)", &a, &b) >= 0) {
          stream.frame.x = a;
          stream.frame.y = b;
          placed = true;
        } else if (property == "size" && sd_bus_message_read(value, "v", "(ii)", &a, &b) >= 0) {
          stream.frame.width = a;
          stream.frame.height = b;
        } else if (property == "id" && sd_bus_message_read(value, "v", "s", &text) >= 0) {
          if (text) stream.key = text;
        } else {
          skipValue(value);
        }
        sd_bus_message_exit_container(value);
      }
      sd_bus_message_exit_container(value);
    }
    sd_bus_message_exit_container(value);
    // A stream without a size cannot be placed in the desktop: its pictures say nothing of
    // where the pointer goes.
    if (stream.frame.width <= 0 || stream.frame.height <= 0) continue;
    // The portal's identifier lasts across restored sessions; without one, the order does.
    if (stream.key.empty()) stream.key = "#" + std::to_string(streams.size());
    if (!placed && !streams.empty()) stream.frame.x = streams.back().frame.x + streams.back().frame.width;
    streams.push_back(std::move(stream));
  }
  sd_bus_message_exit_container(value);
  return streams;
}

}  // namespace

PortalResults PortalResults::read(sd_bus_message* results) {
  PortalResults read;
  if (sd_bus_message_enter_container(results, 'a', "{sv}") <= 0) return read;
  while (sd_bus_message_enter_container(results, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(results, "s", &key) < 0 || !key) break;
    const std::string name = key;
    const char* text = nullptr;
    if (name == "session_handle") {
      if (sd_bus_message_read(results, "v", "s", &text) >= 0 || sd_bus_message_read(results, "v", "o", &text) >= 0) {
        if (text) read.sessionHandle = text;
      } else {
        skipValue(results);
      }
    } else if (name == "restore_token" && sd_bus_message_read(results, "v", "s", &text) >= 0) {
      if (text) read.restoreToken = text;
    } else if (name == "devices" && sd_bus_message_read(results, "v", "u", &read.devices) >= 0) {
    } else if (name == "streams" && sd_bus_message_enter_container(results, 'v', "a(ua{sv})") > 0) {
      read.streams = readStreams(results);
      sd_bus_message_exit_container(results);
    } else {
      skipValue(results);
    }
    sd_bus_message_exit_container(results);
  }
  sd_bus_message_exit_container(results);
  return read;
}

}  // namespace tavrel

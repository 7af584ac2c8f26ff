#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace tavrel {

enum class BusKind : std::uint8_t { system, session };

// A connection to the system or session bus, or to the bus at `address` when it is not empty
// (a test's own); null when none answers. Method calls on it give up after `callTimeoutSeconds`.
sd_bus* openBus(BusKind kind, const std::string& address, double callTimeoutSeconds = 2.0);

// Whether `message` comes from the current owner of the well-known `name`: anybody on a bus
// may send a signal with another program's path and interface.
bool isFromOwner(sd_bus* bus, sd_bus_message* message, const char* name);

// A property of type "b" or "u" of an object; none when it cannot be read.
std::optional<bool> readBoolProperty(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                     const char* property);
// A property of type "s"; none when it cannot be read.
std::optional<std::string> readStringProperty(sd_bus* bus, const char* destination, const char* path,
                                              const char* interface, const char* property);
std::optional<std::uint32_t> readUintProperty(sd_bus* bus, const char* destination, const char* path,
                                              const char* interface, const char* property);

// Runs the bus's queued work and answers the poll timeout in milliseconds (-1: none).
int processBus(sd_bus* bus);

}  // namespace tavrel

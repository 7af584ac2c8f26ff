#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/display_registry.h"

struct sd_bus_message;

namespace tavrel {

// What the desktop portal answered a request with: the results (a{sv}) of its Response
// signal, as far as a screen-sharing session uses them. Keys of the wrong type, and keys it
// does not use, are passed over.
struct PortalResults {
  // One monitor of the "streams" result, in the portal's order.
  struct Stream {
    // The portal's identifier of the monitor, kept across restored sessions; "#N" (its place)
    // when it has none.
    std::string key;
    std::uint32_t node = 0;
    // Where it lies in the desktop. A stream without a position follows the one before it.
    DisplayRect frame;
    bool operator==(const Stream&) const = default;
  };

  // "session_handle": a string in the portal's description, an object path in some back ends.
  std::string sessionHandle;
  std::string restoreToken;
  std::uint32_t devices = 0;
  // Only the streams that have a size: the others cannot be placed in the desktop.
  std::vector<Stream> streams;
  bool operator==(const PortalResults&) const = default;

  // Reads the results the message stands at; what cannot be read stays empty.
  static PortalResults read(sd_bus_message* results);
};

}  // namespace tavrel

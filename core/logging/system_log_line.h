#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// One line that a framework logged inside the host process, as the live stream and the store
// slices deliver it and the session log recorder merges it.
struct SystemLogLine {
  double date = 0;            // seconds since 2001-01-01 UTC
  std::uint64_t thread = 0;   // the logging thread, 0 when unknown
  std::string message;
  bool operator==(const SystemLogLine&) const = default;
};

}  // namespace tavrel

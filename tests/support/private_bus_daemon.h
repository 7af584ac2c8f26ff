#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"

namespace tavrel::testing {

// A dbus-daemon of a test's own and the address it listens on.
struct PrivateBusDaemon {
  ChildProcess process;
  std::string address;  // "unix:path=..."
};

// Starts a bus of `type` ("session" or "system") whose default policy is `policy` (the rules
// inside <policy context="default">), with its socket ("TYPE_bus_socket") and configuration in
// `folder`; returns once the daemon accepts connections.
std::expected<PrivateBusDaemon, std::string> startPrivateBusDaemon(const std::filesystem::path& folder,
                                                                   std::string_view type, std::string_view policy);

}  // namespace tavrel::testing

#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace tavrel::testing {

// A D-Bus daemon of a test's own standing in for the user's session bus (point programs at it
// with DBUS_SESSION_BUS_ADDRESS): a test that watches it or shows notifications on it never
// meets the desktop's bus or another test's.
class PrivateSessionBus {
 public:
  // Its socket and configuration go in `folder`, which must outlive it.
  static std::expected<PrivateSessionBus, std::string> start(const std::filesystem::path& folder);

  // "unix:path=..."
  const std::string& address() const { return address_; }
  std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  PrivateSessionBus(ChildProcess process, std::string address)
      : process_(std::move(process)), address_(std::move(address)) {}
  ChildProcess process_;
  std::string address_;
};

}  // namespace tavrel::testing

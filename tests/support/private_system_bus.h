#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace tavrel::testing {

// A D-Bus daemon of a test's own, standing in for the system bus: daemons and clients that
// a test points at it (DBUS_SYSTEM_BUS_ADDRESS) never meet the machine's bus or whatever
// runs on it, and parallel tests never meet each other. Anyone may own any name on it.
class PrivateSystemBus {
 public:
  // Its socket and configuration go in `folder`, which must outlive it.
  static std::expected<PrivateSystemBus, std::string> start(const std::filesystem::path& folder);

  // "unix:path=..."
  const std::string& address() const { return address_; }
  std::string environment() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }

 private:
  PrivateSystemBus(ChildProcess process, std::string address) : process_(std::move(process)), address_(std::move(address)) {}
  ChildProcess process_;
  std::string address_;
};

}  // namespace tavrel::testing

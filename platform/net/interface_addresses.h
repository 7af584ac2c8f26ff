#pragma once

#include <string>
#include <vector>

namespace tavrel {

// The addresses this machine has on its network interfaces.
struct InterfaceAddresses {
  // The IPv4 addresses of the interfaces that are up, loopback left out, as dotted text.
  static std::vector<std::string> ipv4();

  InterfaceAddresses() = delete;
};

}  // namespace tavrel

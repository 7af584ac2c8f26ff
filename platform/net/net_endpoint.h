#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// A host and port. `host` is a numeric address ("10.0.0.7", "::1", "fe80::1%eth0") in the
// endpoints this layer reports; a dial may also name a host to look up ("localhost").
// IPv4 peers reached through a dual-stack listener are reported with their plain IPv4
// address, never in the ::ffff: mapped form, so a UDP socket made for the same host gets the
// right family.
struct NetEndpoint {
  std::string host;
  std::uint16_t port = 0;

  // "10.0.0.7:5000", "[::1]:5000".
  std::string description() const;
  bool operator==(const NetEndpoint&) const = default;
};

}  // namespace tavrel

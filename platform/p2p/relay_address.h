#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/p2p/p2p.h"

namespace tavrel {

// Where a relay is, as a relay address setting or a ticket names it: a URL
// ("https://relay.example:7843/"), or a host with or without a port ("relay.example",
// "relay.example:7843", "192.0.2.9:7843", "[2001:db8::9]:7843"). The port, when named, is
// the relay's UDP port, ahead of any other; without one the relay is on the default port
// (7842). The same rule holds on both ends: a host puts `url` in its ticket, and a client
// reading the ticket finds the port there again.
struct P2PRelayAddress {
  std::string url;                   // what the relay map and tickets carry; keeps a named port
  std::string host;                  // a name or an IP literal, without brackets
  std::optional<std::uint16_t> port;  // as named in the text

  // invalidArgument, with the part at fault, for an empty text, another scheme, an IPv6
  // literal without brackets, a port that is not 1-65535 or a host that is no host name.
  static P2PResult<P2PRelayAddress> parse(std::string_view text);
  // The UDP port to send to: the named one, else `fallback`, else the default.
  std::uint16_t udpPort(std::optional<std::uint16_t> fallback = std::nullopt) const;
  bool operator==(const P2PRelayAddress&) const = default;
};

}  // namespace tavrel

#include "platform/p2p/relay_address.h"

#include <charconv>

#include "platform/p2p/relay_protocol.h"

namespace tavrel {
namespace {

P2PError invalid(std::string detail) { return P2PError::of(P2PErrorKind::invalidArgument, std::move(detail)); }

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A part of the text for an error message: short and printable, since a ticket's URL comes
// from a peer.
std::string shown(std::string_view part) {
  std::string text(part.substr(0, 32));
  for (auto& c : text) {
    if (c < ' ' || c > '~') c = '?';
  }
  return "\"" + text + (part.size() > 32 ? "...\"" : "\"");
}

}  // namespace

P2PResult<P2PRelayAddress> P2PRelayAddress::parse(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::unexpected(invalid("no relay address"));
  if (text.size() > P2PTicket::maxRelayURLLength) return std::unexpected(invalid("the relay address is too long"));
  std::string_view scheme = "https://";
  std::string_view rest = text;
  if (const auto separator = text.find("://"); separator != std::string_view::npos) {
    scheme = text.substr(0, separator + 3);
    if (scheme != "https://" && scheme != "http://") {
      return std::unexpected(invalid("the relay address has the scheme " + shown(scheme) + "; use https://"));
    }
    rest = text.substr(separator + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::string_view path = rest.substr(authority.size());

  P2PRelayAddress address;
  std::string_view portText;
  bool named = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(invalid("the relay's IPv6 address lacks its ']'"));
    address.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected(invalid("unexpected " + shown(after) + " after the relay's IPv6 address"));
    }
    named = !after.empty();
    if (named) portText = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(invalid("an IPv6 relay address goes in brackets, as in [2001:db8::9]:7842"));
    }
    address.host = std::string(authority.substr(0, colon));
    named = colon != std::string_view::npos;
    if (named) portText = authority.substr(colon + 1);
  }
  if (named) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      return std::unexpected(invalid("the relay port " + shown(portText) + " is not a number from 1 to 65535"));
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  address.url = std::string(scheme) + std::string(authority) + (path.empty() ? "/" : std::string(path));
  if (address.host.empty() || !P2PRelayMap::isValidURL(address.url)) {
    return std::unexpected(invalid("the relay host " + shown(address.host) + " is not a host name or IP address"));
  }
  return address;
}

std::uint16_t P2PRelayAddress::udpPort(std::optional<std::uint16_t> fallback) const {
  return port.value_or(fallback.value_or(relay::kDefaultPort));
}

}  // namespace tavrel

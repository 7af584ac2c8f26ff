#include "platform/p2p/p2p.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/crypto/ed25519.h"

namespace tavrel {

std::string_view describe(P2PErrorKind kind) {
  switch (kind) {
    case P2PErrorKind::invalidArgument: return "invalid argument";
    case P2PErrorKind::bindFailed: return "bind failed";
    case P2PErrorKind::endpointClosed: return "endpoint closed";
    case P2PErrorKind::connectFailed: return "connect failed";
    case P2PErrorKind::connectionClosed: return "connection closed";
    case P2PErrorKind::cancelled: return "cancelled";
    case P2PErrorKind::streamReset: return "stream reset";
    case P2PErrorKind::streamStopped: return "stream stopped";
    case P2PErrorKind::streamFinished: return "stream already finished";
    case P2PErrorKind::endOfStream: return "stream ended early";
    case P2PErrorKind::tooLong: return "stream longer than its limit";
    case P2PErrorKind::datagramTooLarge: return "datagram too large";
    case P2PErrorKind::datagramsUnsupported: return "peer takes no datagrams";
    case P2PErrorKind::datagramBufferFull: return "datagram send buffer full";
    case P2PErrorKind::internalFailure: return "internal failure";
  }
  return "unknown error";
}

std::string P2PCloseReason::text() const {
  switch (kind) {
    case Kind::local:
    case Kind::remote: return reason;
    case Kind::endpointClosed: return "endpoint closed";
    case Kind::timedOut: return "timed out";
    case Kind::lost: return "connection lost";
  }
  return "connection lost";
}

std::string P2PError::description() const {
  std::string text(describe(kind));
  if (!detail.empty()) text += ": " + detail;
  if (code) text += " (code " + std::to_string(*code) + ")";
  if (closeReason) {
    const std::string reason = closeReason->text();
    if (!reason.empty()) text += ": " + reason;
  }
  return text;
}

// ---------------------------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string hexOf(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isZoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

struct ParsedSocket {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> ip{};
  std::string zone;
  std::uint16_t port = 0;
};

std::optional<ParsedSocket> parseSocket(std::string_view text) {
  ParsedSocket parsed;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    parsed.family = 6;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      parsed.zone = std::string(host.substr(percent + 1));
      host = host.substr(0, percent);
      if (parsed.zone.empty() || parsed.zone.size() > 32) return std::nullopt;
      for (char c : parsed.zone) {
        if (!isZoneChar(c)) return std::nullopt;
      }
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 without brackets
  }
  if (host.empty() || host.size() > 45) return std::nullopt;
  const auto portValue = parsePort(port);
  if (!portValue) return std::nullopt;
  parsed.port = *portValue;
  const std::string hostText(host);
  if (inet_pton(parsed.family == 6 ? AF_INET6 : AF_INET, hostText.c_str(), parsed.ip.data()) != 1) return std::nullopt;
  return parsed;
}

std::string socketText(const ParsedSocket& socket) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(socket.family == 6 ? AF_INET6 : AF_INET, socket.ip.data(), buffer, sizeof buffer);
  std::string text;
  if (socket.family == 6) {
    text = "[" + std::string(buffer);
    if (!socket.zone.empty()) text += "%" + socket.zone;
    text += "]";
  } else {
    text = buffer;
  }
  return text + ":" + std::to_string(socket.port);
}

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

std::string base32Encode(ByteView bytes) {
  std::string text;
  text.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      text += kBase32[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  if (bits > 0) text += kBase32[(buffer << (5 - bits)) & 0x1F];
  return text;
}

std::optional<Bytes> base32Decode(std::string_view text) {
  // Unpadded lengths that a whole number of bytes produces.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: break;
  }
  Bytes bytes;
  bytes.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'a' && c <= 'z') value = c - 'a';
    if (c >= '2' && c <= '7') value = c - '2' + 26;
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bytes.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
    buffer &= (1u << bits) - 1;
  }
  if (buffer != 0) return std::nullopt;  // leftover bits must be zero: one text per ticket
  return bytes;
}

class ByteCursor {
 public:
  explicit ByteCursor(ByteView bytes) : bytes_(bytes) {}
  std::optional<ByteView> take(std::size_t count) {
    if (bytes_.size() - at_ < count) return std::nullopt;
    const ByteView out = bytes_.subspan(at_, count);
    at_ += count;
    return out;
  }
  std::optional<std::uint8_t> u8() {
    const auto bytes = take(1);
    if (!bytes) return std::nullopt;
    return (*bytes)[0];
  }
  std::optional<std::uint16_t> u16() {
    const auto bytes = take(2);
    if (!bytes) return std::nullopt;
    return static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  ByteView bytes_;
  std::size_t at_ = 0;
};

void putU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

P2PError invalid(std::string detail) { return P2PError::of(P2PErrorKind::invalidArgument, std::move(detail)); }

constexpr std::uint8_t kTicketVersion = 1;

bool isHostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

// ---------------------------------------------------------------------------------------

P2PResult<std::string> P2PEndpointID::fromSecret(ByteView secret) {
  if (secret.size() != crypto::Ed25519PrivateKey::kSeedSize) return std::unexpected(invalid("node secret is not 32 bytes"));
  const auto key = crypto::Ed25519PrivateKey::fromSeed(secret);
  if (!key) return std::unexpected(P2PError::of(P2PErrorKind::internalFailure, std::string(crypto::describe(key.error()))));
  return hexOf(key->publicKey());
}

bool P2PEndpointID::isValid(std::string_view id) {
  if (id.size() != length) return false;
  for (char c : id) {
    if (hexNibble(c) < 0) return false;
  }
  return true;
}

P2PResult<std::string> P2PSocketAddress::canonical(std::string_view text) {
  const auto parsed = parseSocket(text);
  if (!parsed) return std::unexpected(invalid("not a socket address: \"" + std::string(text.substr(0, 64)) + "\""));
  return socketText(*parsed);
}

// ---------------------------------------------------------------------------------------

P2PResult<std::string> P2PTicket::make(const P2PEndpointAddress& address) {
  if (!P2PEndpointID::isValid(address.id)) return std::unexpected(invalid("endpoint identifier is not 64 hex digits"));
  if (address.relayURL && (address.relayURL->size() > maxRelayURLLength || !P2PRelayMap::isValidURL(*address.relayURL)))
    return std::unexpected(invalid("relay URL is not valid"));
  if (address.directAddresses.size() > maxAddresses) return std::unexpected(invalid("too many direct addresses"));

  Bytes payload;
  payload.push_back(kTicketVersion);
  for (std::size_t i = 0; i < P2PEndpointID::length; i += 2) {
    payload.push_back(static_cast<std::uint8_t>(hexNibble(address.id[i]) << 4 | hexNibble(address.id[i + 1])));
  }
  const std::string relay = address.relayURL.value_or("");
  putU16(payload, static_cast<std::uint16_t>(relay.size()));
  payload.insert(payload.end(), relay.begin(), relay.end());
  payload.push_back(static_cast<std::uint8_t>(address.directAddresses.size()));
  for (const auto& text : address.directAddresses) {
    const auto socket = parseSocket(text);
    if (!socket || !socket->zone.empty() || socket->port == 0)
      return std::unexpected(invalid("direct address cannot go into a ticket: \"" + text.substr(0, 64) + "\""));
    payload.push_back(static_cast<std::uint8_t>(socket->family));
    payload.insert(payload.end(), socket->ip.begin(), socket->ip.begin() + (socket->family == 6 ? 16 : 4));
    putU16(payload, socket->port);
  }
  std::string text = std::string(prefix) + base32Encode(payload);
  if (text.size() > maxTextLength) return std::unexpected(invalid("ticket too long"));
  return text;
}

P2PResult<P2PEndpointAddress> P2PTicket::parse(std::string_view text) {
  if (text.size() > maxTextLength) return std::unexpected(invalid("ticket too long"));
  if (!text.starts_with(prefix)) return std::unexpected(invalid("not a ticket"));
  const auto payload = base32Decode(text.substr(prefix.size()));
  if (!payload) return std::unexpected(invalid("ticket is not base32"));
  ByteCursor cursor(*payload);
  const auto version = cursor.u8();
  if (!version || *version != kTicketVersion) return std::unexpected(invalid("unknown ticket version"));
  const auto key = cursor.take(32);
  if (!key) return std::unexpected(invalid("ticket cut short"));
  P2PEndpointAddress address;
  address.id = hexOf(*key);
  const auto relayLength = cursor.u16();
  if (!relayLength || *relayLength > maxRelayURLLength) return std::unexpected(invalid("bad relay URL length"));
  const auto relay = cursor.take(*relayLength);
  if (!relay) return std::unexpected(invalid("ticket cut short"));
  if (!relay->empty()) {
    std::string url(relay->begin(), relay->end());
    if (!P2PRelayMap::isValidURL(url)) return std::unexpected(invalid("bad relay URL"));
    address.relayURL = std::move(url);
  }
  const auto count = cursor.u8();
  if (!count || *count > maxAddresses) return std::unexpected(invalid("bad address count"));
  for (std::uint8_t i = 0; i < *count; ++i) {
    ParsedSocket socket;
    const auto family = cursor.u8();
    if (!family || (*family != 4 && *family != 6)) return std::unexpected(invalid("bad address family"));
    socket.family = *family;
    const auto ip = cursor.take(*family == 6 ? 16 : 4);
    const auto port = cursor.u16();
    if (!ip || !port) return std::unexpected(invalid("ticket cut short"));
    if (*port == 0) return std::unexpected(invalid("address with port 0"));
    std::copy(ip->begin(), ip->end(), socket.ip.begin());
    socket.port = *port;
    address.directAddresses.push_back(socketText(socket));
  }
  if (!cursor.atEnd()) return std::unexpected(invalid("trailing bytes after the ticket"));
  return address;
}

// ---------------------------------------------------------------------------------------

bool P2PRelayMap::isValidURL(std::string_view url) {
  if (url.size() > P2PTicket::maxRelayURLLength) return false;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (char c : path) {
    if (c <= ' ' || c > '~') return false;
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    const std::string probe = std::string(host) + ":1";
    const auto parsed = parseSocket(probe);
    if (!parsed || !parsed->zone.empty()) return false;
  } else {
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
      if (!isHostChar(c)) return false;
    }
  }
  if (!port.empty()) {
    const auto value = parsePort(port);
    if (!value || *value == 0) return false;
  }
  return true;
}

P2PResult<void> P2PRelayMap::insert(P2PRelay relay) {
  if (!isValidURL(relay.url)) return std::unexpected(invalid("relay URL is not valid"));
  if (relay.quicPort && *relay.quicPort == 0) return std::unexpected(invalid("relay QUIC port is 0"));
  if (relay.authToken && relay.authToken->empty()) return std::unexpected(invalid("relay access token is empty"));
  for (const auto& existing : relays_) {
    if (existing.url == relay.url) return std::unexpected(invalid("relay already in the map"));
  }
  relays_.push_back(std::move(relay));
  return {};
}

namespace {
class BasePreset final : public P2PPreset {
 public:
  void apply(P2PEndpointBuilder&) const override {}
};
}  // namespace

std::shared_ptr<const P2PPreset> basePreset() {
  static const auto preset = std::make_shared<const BasePreset>();
  return preset;
}

}  // namespace tavrel

#include "core/protocol/tavrel_p2p_constants.h"

#include <algorithm>
#include <charconv>

#include "platform/storage/user_defaults.h"

namespace tavrel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The pieces of `text` between separators, empty pieces dropped.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parseUnsigned(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The host of an absolute URL ("scheme://[user@]host[:port][/...]"), as a URL parser finds it;
// none when the text is no URL or has no host.
std::optional<std::string_view> urlHost(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  const std::string_view scheme = text.substr(0, schemeEnd);
  if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  // Blanks and control characters make a text no URL.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view authority = text.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && !parseUnsigned<std::uint16_t>(rest)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// Host and port of a direct address: "[v6]:port", "v4-or-name:port" or a bare IPv6 address.
struct DirectAddress {
  std::string host;  // lower case, an IPv4 address written as IPv6 unmapped
  std::optional<std::uint16_t> port;
};

std::optional<DirectAddress> parseDirectAddress(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::optional<std::uint16_t> port;
  const std::size_t close = text.find(']');
  if (text.front() == '[' && close != std::string_view::npos) {
    host = text.substr(1, close - 1);
    if (host.empty()) return std::nullopt;
    const std::string_view after = text.substr(close + 1);
    if (after.size() > 1 && after.front() == ':') port = parseUnsigned<std::uint16_t>(after.substr(1));
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = parseUnsigned<std::uint16_t>(text.substr(colon + 1));
  } else {
    host = text;
  }
  std::string lower = lowercased(host);
  constexpr std::string_view mapped = "::ffff:";
  if (lower.starts_with(mapped) && lower.find('.', mapped.size()) != std::string::npos) {
    lower.erase(0, mapped.size());
  }
  return DirectAddress{std::move(lower), port};
}

std::optional<TavrelP2PConstants::DirectPathScope> scopeOfHost(std::string_view host) {
  using Scope = TavrelP2PConstants::DirectPathScope;
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string_view::npos) {
    const bool local = host == "::1" || host.starts_with("fe80") || host.starts_with("fc") || host.starts_with("fd");
    return local ? Scope::lan : Scope::wan;
  }
  std::vector<unsigned> octets;
  for (std::string_view piece : split(host, '.')) {
    if (auto value = parseUnsigned<unsigned>(piece); value && *value <= 255) octets.push_back(*value);
  }
  if (octets.size() != 4) return std::nullopt;
  const unsigned a = octets[0], b = octets[1];
  const bool local = a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
                     (a == 192 && b == 168);
  return local ? Scope::lan : Scope::wan;
}

}  // namespace

std::optional<TavrelP2PConstants::UniStreamKind> TavrelP2PConstants::uniStreamKind(std::uint8_t byte) {
  switch (static_cast<UniStreamKind>(byte)) {
    case UniStreamKind::videoFrame:
    case UniStreamKind::micBundle:
    case UniStreamKind::deskScoped:
    case UniStreamKind::backdropStill:
    case UniStreamKind::clipboardText:
    case UniStreamKind::fileBody:
    case UniStreamKind::audioBundle:
    case UniStreamKind::cameraFrame:
      return static_cast<UniStreamKind>(byte);
  }
  return std::nullopt;
}

std::optional<TavrelP2PConstants::DirectPathScope> TavrelP2PConstants::directPathScopeFromRaw(std::string_view raw) {
  if (raw == "lan") return DirectPathScope::lan;
  if (raw == "wan") return DirectPathScope::wan;
  return std::nullopt;
}

std::optional<TavrelP2PConstants::DirectPathFamily> TavrelP2PConstants::directPathFamilyFromRaw(std::string_view raw) {
  if (raw == "v4") return DirectPathFamily::v4;
  if (raw == "v6") return DirectPathFamily::v6;
  return std::nullopt;
}

std::string TavrelP2PConstants::relayAccessToken(const UserDefaults& defaults) {
  auto stored = defaults.stringValue(relayAccessTokenKey);
  if (stored && !trim(*stored).empty()) return std::string(trim(*stored));
  return std::string(defaultRelayAccessToken);
}

std::vector<RelayEndpoint> TavrelP2PConstants::relays(const UserDefaults& defaults) {
  return relays(relayAccessToken(defaults));
}

std::vector<RelayEndpoint> TavrelP2PConstants::relays(std::string_view accessToken) {
  std::vector<RelayEndpoint> out;
  for (std::string_view url : relayURLs) {
    out.push_back(RelayEndpoint{std::string(url), defaultRelayQuicPort, std::string(accessToken)});
  }
  return out;
}

std::optional<std::string> TavrelP2PConstants::relayHost(std::string_view remoteAddr) {
  const std::string_view text = trim(remoteAddr);
  if (text.empty()) return std::nullopt;
  std::string_view host;
  if (text.find("://") != std::string_view::npos) {
    auto parsed = urlHost(text);
    if (!parsed) return std::nullopt;
    host = *parsed;
  } else {
    const auto pieces = split(text, '/');
    if (pieces.empty()) return std::nullopt;
    const auto parts = split(pieces.front(), ':');
    if (parts.empty()) return std::nullopt;
    host = parts.front();
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return lowercased(host);
}

bool TavrelP2PConstants::isOwnRelay(std::string_view remoteAddr) {
  const auto host = relayHost(remoteAddr);
  if (!host) return false;
  return std::any_of(relayURLs.begin(), relayURLs.end(), [&](std::string_view url) { return relayHost(url) == host; });
}

std::optional<std::string> TavrelP2PConstants::relayShortLabel(std::string_view remoteAddr) {
  auto host = relayHost(remoteAddr);
  if (!host) return std::nullopt;
  const auto labels = split(*host, '.');
  if (labels.empty()) return host;
  return std::string(labels.front());
}

std::vector<std::string> TavrelP2PConstants::dialRelayCandidates(std::optional<std::string_view> storedRelayURL) {
  const std::string_view stored = storedRelayURL ? trim(*storedRelayURL) : std::string_view();
  std::vector<std::string> out;
  if (stored.empty()) {
    for (std::string_view url : relayURLs) out.emplace_back(url);
    return out;
  }
  out.emplace_back(stored);
  const auto storedHost = relayHost(stored);
  for (std::string_view url : relayURLs) {
    const auto host = relayHost(url);
    if (storedHost && host && *host == *storedHost) continue;
    out.emplace_back(url);
  }
  return out;
}

std::optional<TavrelP2PConstants::DirectPathFamily> TavrelP2PConstants::directPathFamily(std::string_view remoteAddr) {
  const auto address = parseDirectAddress(remoteAddr);
  if (!address || address->host.empty()) return std::nullopt;
  return address->host.find(':') != std::string::npos ? DirectPathFamily::v6 : DirectPathFamily::v4;
}

std::optional<TavrelP2PConstants::DirectPathScope> TavrelP2PConstants::directPathScope(std::string_view remoteAddr) {
  const auto address = parseDirectAddress(remoteAddr);
  if (!address) return std::nullopt;
  return scopeOfHost(address->host);
}

bool TavrelP2PConstants::isRecordableDirectAddress(std::string_view address) {
  const auto parsed = parseDirectAddress(address);
  if (!parsed || !parsed->port || *parsed->port == 0 || parsed->host.empty()) return false;
  if (!scopeOfHost(parsed->host)) return false;
  return parsed->host != "::1" && !parsed->host.starts_with("127.");
}

bool TavrelP2PConstants::isTicketableDirectAddress(std::string_view address) {
  if (!isRecordableDirectAddress(address)) return false;
  const auto parsed = parseDirectAddress(address);
  return !parsed->host.starts_with("fe80") && !parsed->host.starts_with("169.254.");
}

}  // namespace tavrel

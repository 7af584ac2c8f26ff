#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/models/wire_enum.h"

namespace tavrel {

// One application in the lists the host sends a client.
struct HostAppEntry {
  std::string bundleID;
  std::string name;
  std::optional<std::uint8_t> recencyRank;

  bool operator==(const HostAppEntry&) const = default;
};

// A bundle identifier from a client: 1 to 255 of A-Z a-z 0-9 . - _, not starting with . or -.
// Checked before it reaches any lookup, path or launch.
bool isAcceptableBundleID(std::string_view bundleID);

// The JSON record coder (json_coding.h) is declared here without its heavy header, since
// every message header includes this one; the coder's users include json_coding.h.
template <class T>
struct JsonCoding;
struct JsonDecodeError;

// {"bundleID": …, "name": …} with "recencyRank" only when there is one. Both texts are
// required; a rank that is not a number from 0 to 255 (null reads as none) fails the entry.
template <>
struct JsonCoding<HostAppEntry> {
  static std::expected<HostAppEntry, JsonDecodeError> decode(const nlohmann::json& value);
  static nlohmann::ordered_json encode(const HostAppEntry& entry);
};

// The kind of computer the host is. The raw value (the case position plus one) is its byte on
// the wire and its number in stored JSON, where a number that names no kind reads as none
// (stored_list_decoding.h). The phones know the five by the other platform's models; this
// computer's kinds are read onto them by shape: a laptop, an all-in-one, a mini PC, a desktop
// and a server (a tower or rack machine).
enum class HostMacKind : std::uint8_t { macBook = 1, iMac = 2, macMini = 3, macStudio = 4, macPro = 5 };

inline constexpr std::array<HostMacKind, 5> allHostMacKinds{HostMacKind::macBook, HostMacKind::iMac,
                                                            HostMacKind::macMini, HostMacKind::macStudio,
                                                            HostMacKind::macPro};

template <>
constexpr std::optional<HostMacKind> fromRawValue<HostMacKind>(std::uint8_t raw) {
  return wire_enum_detail::inRange<HostMacKind>(raw, 1, 5);
}

std::string_view title(HostMacKind kind);
std::string_view symbolName(HostMacKind kind);

// The kind a name suggests ("Anna’s MacBook Air"), or none. The first hit wins, so "iMac Pro"
// is an iMac.
std::optional<HostMacKind> inferredHostMacKindFromName(std::string_view name);
// The kind a hardware model identifier starts with ("MacBookPro18,3"), or none; identifiers
// such as "Mac14,13" name no kind.
std::optional<HostMacKind> inferredHostMacKindFromModelIdentifier(std::string_view modelIdentifier);
// The kind the firmware's DMI chassis type names ("9", a laptop; "3", a desktop; "23", a rack
// server), white space around it allowed; none for "Other", "Unknown", a docking station or a
// text that is no chassis type.
std::optional<HostMacKind> inferredHostMacKindFromChassisType(std::string_view chassisType);
// The product name wins, then the model identifier, then the chassis type, then a lid (a
// laptop), then the display name.
std::optional<HostMacKind> resolvedHostMacKind(std::optional<std::string_view> productName,
                                               std::optional<std::string_view> modelIdentifier,
                                               std::optional<std::string_view> chassisType,
                                               std::string_view displayName, bool hasLid);
// The host's own kind, worked out from its hardware once per process.
std::optional<HostMacKind> currentHostMacKind();
// The kind's symbol, else the symbol of the kind `displayName` suggests, else a desktop.
std::string_view hostMacKindSymbolName(std::optional<HostMacKind> kind, std::string_view displayName);

// What a client asks for the host's kind: a kind, automatic detection, or leave it as it is.
// `omit` has no byte of its own: it is written as 0, like `automatic`, and only a received
// byte above 5 reads as `omit`.
struct HostMacKindWrite {
  enum class Case : std::uint8_t { kind, automatic, omit };

  Case which = Case::automatic;
  HostMacKind kind = HostMacKind::macBook;  // meaningful only for `Case::kind`

  static HostMacKindWrite ofKind(HostMacKind k) { return {Case::kind, k}; }
  static HostMacKindWrite automatic() { return {Case::automatic, HostMacKind::macBook}; }
  static HostMacKindWrite omit() { return {Case::omit, HostMacKind::macBook}; }

  std::uint8_t wireByte() const { return which == Case::kind ? rawValue(kind) : 0; }
  static HostMacKindWrite fromWire(std::uint8_t byte) {
    if (byte == 0) return automatic();
    if (auto k = fromRawValue<HostMacKind>(byte)) return ofKind(*k);
    return omit();
  }

  bool operator==(const HostMacKindWrite& other) const {
    return which == other.which && (which != Case::kind || kind == other.kind);
  }
};

// The kind a user picks in the settings: automatic, or one of the five kinds. The raw value
// is the case position, and the Type menu's order.
enum class HostMacKindSelection : std::int64_t {
  automatic = 0,
  macBook = 1,
  iMac = 2,
  macMini = 3,
  macStudio = 4,
  macPro = 5,
};

inline constexpr std::array<HostMacKindSelection, 6> allHostMacKindSelections{
    HostMacKindSelection::automatic, HostMacKindSelection::macBook,   HostMacKindSelection::iMac,
    HostMacKindSelection::macMini,   HostMacKindSelection::macStudio, HostMacKindSelection::macPro};

constexpr std::optional<HostMacKindSelection> hostMacKindSelectionFromRawValue(std::int64_t raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<HostMacKindSelection>(raw);
}
// `automatic` for no kind.
constexpr HostMacKindSelection hostMacKindSelection(std::optional<HostMacKind> override) {
  return override ? static_cast<HostMacKindSelection>(rawValue(*override)) : HostMacKindSelection::automatic;
}
// The kind the selection forces, none for `automatic`.
constexpr std::optional<HostMacKind> overrideKind(HostMacKindSelection selection) {
  if (selection == HostMacKindSelection::automatic) return std::nullopt;
  return static_cast<HostMacKind>(static_cast<std::uint8_t>(selection));
}
inline HostMacKindWrite write(HostMacKindSelection selection) {
  const auto kind = overrideKind(selection);
  return kind ? HostMacKindWrite::ofKind(*kind) : HostMacKindWrite::automatic();
}
std::string_view title(HostMacKindSelection selection);

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/wire_enum.h"

namespace tavrel {

// One application in the lists the host sends a client.
struct HostAppEntry {
  std::string bundleID;
  std::string name;
  std::optional<std::uint8_t> recencyRank;

  bool operator==(const HostAppEntry&) const = default;
};

enum class HostMacKind : std::uint8_t { macBook = 1, iMac = 2, macMini = 3, macStudio = 4, macPro = 5 };

template <>
constexpr std::optional<HostMacKind> fromRawValue<HostMacKind>(std::uint8_t raw) {
  return wire_enum_detail::inRange<HostMacKind>(raw, 1, 5);
}

// What a client asks for the host's kind: a kind, automatic detection, or leave it as it is.
struct HostMacKindWrite {
  enum class Case : std::uint8_t { kind, automatic, omit };

  Case which = Case::automatic;
  HostMacKind kind = HostMacKind::macBook;  // meaningful only for `Case::kind`

  static HostMacKindWrite ofKind(HostMacKind k) { return {Case::kind, k}; }
  static HostMacKindWrite automatic() { return {Case::automatic, HostMacKind::macBook}; }
  static HostMacKindWrite omit() { return {Case::omit, HostMacKind::macBook}; }

  bool operator==(const HostMacKindWrite& other) const {
    return which == other.which && (which != Case::kind || kind == other.kind);
  }
};

}  // namespace tavrel

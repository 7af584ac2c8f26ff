#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// A 16-byte identifier in its standard (RFC 4122) byte order. Its text form is the upper-case
// 36-character form with hyphens, which is how stored records and log lines show it.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool isNil() const;
  std::string uuidString() const;
  std::string description() const { return uuidString(); }

  // Accepts upper or lower case hex digits in the 8-4-4-4-12 form; nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  // A fresh random (version 4) identifier.
  static Uuid random();

  bool operator==(const Uuid&) const = default;
  // Byte order, so identifiers can key ordered containers.
  bool operator<(const Uuid& other) const { return bytes < other.bytes; }
};

}  // namespace tavrel

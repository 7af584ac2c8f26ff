#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavrel {

// One-byte enumerations on the wire carry their byte as their underlying value.
// `fromRawValue<E>` accepts exactly the bytes E lists and gives nothing for any other;
// enumerations that a reader must take leniently also specialise `fromWire<E>`, which never
// fails and maps an unlisted byte to the case the protocol names.

template <class E>
  requires std::is_enum_v<E>
constexpr std::uint8_t rawValue(E value) {
  return static_cast<std::uint8_t>(std::to_underlying(value));
}

template <class E>
constexpr std::optional<E> fromRawValue(std::uint8_t raw);

template <class E>
constexpr E fromWire(std::uint8_t raw);

namespace wire_enum_detail {
template <class E>
constexpr std::optional<E> inRange(std::uint8_t raw, std::uint8_t first, std::uint8_t last) {
  if (raw < first || raw > last) return std::nullopt;
  return static_cast<E>(raw);
}
}  // namespace wire_enum_detail

}  // namespace tavrel

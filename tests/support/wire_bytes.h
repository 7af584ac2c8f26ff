#pragma once

// Helpers for writing expected wire bytes in tests: `hexBytes("77 02 00 1B")` and
// `wire(0x13, 0x06, f64(1.5), u32(7))` concatenate fields in little-endian order; `str` and
// `blob` are u32-counted texts and data.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/byte_buffer.h"

namespace tavrel::testing {

inline Bytes hexBytes(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string hexString(ByteView bytes) {
  std::string out;
  char part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
    out += part;
  }
  return out;
}

template <class U>
Bytes littleEndian(U value) {
  Bytes out(sizeof(U));
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

inline Bytes u16(std::uint16_t v) { return littleEndian(v); }
inline Bytes u32(std::uint32_t v) { return littleEndian(v); }
inline Bytes i32(std::int32_t v) { return littleEndian(static_cast<std::uint32_t>(v)); }
inline Bytes u64(std::uint64_t v) { return littleEndian(v); }
inline Bytes f64(double v) { return littleEndian(std::bit_cast<std::uint64_t>(v)); }
inline Bytes str(std::string_view text) {
  Bytes out = u32(static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
inline Bytes blob(const Bytes& bytes) {
  Bytes out = u32(static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

namespace wire_bytes_detail {
inline void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }
template <class T>
  requires std::is_integral_v<T>
void append(Bytes& out, T byte) {
  out.push_back(static_cast<std::uint8_t>(byte));
}
}  // namespace wire_bytes_detail

// Integers are single bytes; use u16/u32/... for wider fields.
template <class... Parts>
Bytes wire(const Parts&... parts) {
  Bytes out;
  (wire_bytes_detail::append(out, parts), ...);
  return out;
}

}  // namespace tavrel::testing

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_buffer.h"

namespace tavrel {

// A session log that a device already holds; sent so the other side only offers what is new.
struct SessionLogHolding {
  std::string name;
  std::uint64_t bytes = 0;

  bool operator==(const SessionLogHolding&) const = default;
};

// One piece of a session log offered as a file: append at `appendAt`, after which the whole
// log is `resultBytes` long with digest `resultSHA256`.
struct SessionLogPiece {
  // The wire carries `plain` as 0, `lzfse` as 1 and an absent encoding as 255.
  enum class Encoding : std::uint8_t { plain = 0, lzfse = 1 };
  static constexpr std::uint8_t absentEncodingByte = 255;

  std::optional<Encoding> encoding;
  std::uint64_t appendAt = 0;
  std::uint64_t resultBytes = 0;
  Bytes resultSHA256;

  bool operator==(const SessionLogPiece&) const = default;
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrel {

enum class TavrelPairingPayloadError : std::uint8_t { invalid, legacyTicket, encodeFailed };

// The sentence a user sees.
std::string_view errorDescription(TavrelPairingPayloadError error);

// What a pairing code holds: the JSON object {"v":1,"ticket":...,"enrollSecret":...,
// "displayName":...}, written compact, in field order, with every "/" escaped as "\/".
struct TavrelPairingPayload {
  std::int64_t v = 1;
  std::string ticket;
  std::string enrollSecret;
  std::string displayName;

  // `encodeFailed` when a text is not UTF-8.
  std::expected<std::string, TavrelPairingPayloadError> encodeString() const;
  // Accepts any version above 0 with a ticket and an enrolment secret; unknown keys are
  // ignored. A JSON object that does not read is an older kind of code (`legacyTicket`);
  // anything else is `invalid`.
  static std::expected<TavrelPairingPayload, TavrelPairingPayloadError> parse(std::string_view text);

  bool operator==(const TavrelPairingPayload&) const = default;
};

}  // namespace tavrel

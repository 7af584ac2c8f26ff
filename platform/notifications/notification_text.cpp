#include "platform/notifications/notification_text.h"

#include <cstdint>

namespace tavrel {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One scalar decoded at `at`; `length` 0 when the bytes there are not UTF-8.
struct DecodedScalar {
  char32_t value = 0;
  std::size_t length = 0;
};

DecodedScalar decodeNotificationScalar(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

bool isDroppedScalar(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc
  // Cf: soft hyphen, Arabic letter mark, Mongolian vowel separator, zero-width and direction
  // marks, embeddings and overrides, invisible operators, isolates, the byte-order mark,
  // interlinear annotation marks and the tag characters.
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F) || (c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F || c == 0x8E2;
}

}  // namespace

std::string boundedNotificationText(std::string_view text, std::size_t maxBytes, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
  std::size_t at = 0;
  while (at < text.size()) {
    const DecodedScalar scalar = decodeNotificationScalar(text, at);
    std::string_view piece;
    if (scalar.length == 0) {
      piece = kReplacementCharacter;
      at += 1;
    } else {
      piece = text.substr(at, scalar.length);
      at += scalar.length;
      const bool kept = keepLineBreaks && (scalar.value == U'\n' || scalar.value == U'\t');
      if (!kept && isDroppedScalar(scalar.value)) continue;
    }
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

}  // namespace tavrel

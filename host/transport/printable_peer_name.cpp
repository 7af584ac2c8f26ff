#include "host/transport/printable_peer_name.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

// Bytes of one UTF-8 character starting at `lead`, judged by its lead byte alone.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::uint32_t decodeScalar(std::string_view utf8) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[i])); };
  switch (utf8.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

std::string hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string escaped(std::uint32_t scalar) {
  switch (scalar) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // The bidirectional marks, embeddings, overrides and isolates reorder what follows them on
  // screen: a name could show text that is not what it holds.
  const bool bidi = scalar == 0x200E || scalar == 0x200F || (scalar >= 0x202A && scalar <= 0x202E) ||
                    (scalar >= 0x2066 && scalar <= 0x2069);
  const bool control =
      scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0x2028 || scalar == 0x2029 || bidi;
  return control ? "\\u{" + hex(scalar) + "}" : std::string();
}

}  // namespace

std::string printablePeerName(std::string_view raw, std::size_t maxCharacters) {
  // Each character of the result needs at most 4 bytes of the input, and validation never
  // shortens: this much input is all the result can show.
  const std::string_view read = raw.substr(0, (maxCharacters + 1) * 4);
  const std::string valid = validUTF8(read);
  std::vector<std::string> pieces;  // one per character of the result, escapes whole
  std::size_t characters = 0;
  bool cut = false;
  for (std::size_t at = 0; at < valid.size();) {
    const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(valid[at])), valid.size() - at);
    const std::string_view character(valid.data() + at, length);
    at += length;
    std::string escape = escaped(decodeScalar(character));
    const std::size_t width = escape.empty() ? 1 : escape.size();
    if (characters + width > maxCharacters) {
      cut = true;
      break;
    }
    characters += width;
    pieces.push_back(escape.empty() ? std::string(character) : std::move(escape));
  }
  if (raw.size() > read.size()) cut = true;
  if (cut) {
    // Room for the ellipsis: whole pieces go from the end until it fits.
    while (!pieces.empty() && characters + 1 > maxCharacters) {
      const std::string& last = pieces.back();
      characters -= last.starts_with('\\') ? last.size() : 1;
      pieces.pop_back();
    }
  }
  std::string out;
  for (const auto& piece : pieces) out += piece;
  if (cut && maxCharacters > 0) out += "…";
  return out;
}

}  // namespace tavrel

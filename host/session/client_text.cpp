#include "host/session/client_text.h"

#include <cstdint>
#include <cstdio>

#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

// Decodes one code point of valid UTF-8 at `at`; advances `at`.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (int i = 1; i < length && at + i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  at += static_cast<std::size_t>(length);
  return value;
}

bool isLineOrControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x85;
}

std::string escaped(char32_t c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      return buffer;
    }
  }
}

}  // namespace

std::string clientTextForLine(std::string_view text, std::size_t limit) {
  const std::string valid = validUTF8(text.substr(0, std::min<std::size_t>(text.size(), limit * 4 + 4)));
  std::string out;
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < valid.size()) {
    if (characters == limit) {
      out += "…";
      break;
    }
    const std::size_t start = at;
    const char32_t c = nextCodePoint(valid, at);
    if (isLineOrControl(c)) {
      out += escaped(c);
    } else {
      out.append(valid, start, at - start);
    }
    ++characters;
  }
  return out;
}

}  // namespace tavrel

#include "core/models/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tavrel {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string validUTF8(std::string_view bytes) { return toUTF8(fromUTF8(bytes)); }

std::string lowercased(std::string_view text) { return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot())); }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  icu::UnicodeString folded = fromUTF8(haystack).foldCase();
  return folded.indexOf(fromUTF8(needle).foldCase()) >= 0;
}

std::string trimmedWhitespace(std::string_view text) {
  const icu::UnicodeString u = fromUTF8(text);
  std::int32_t start = 0;
  std::int32_t end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    const std::int32_t before = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(before))) break;
    end = before;
  }
  return toUTF8(icu::UnicodeString(u, start, end - start));
}

std::optional<std::string> systemText(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string text = trimmedWhitespace(validUTF8(*raw));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tavrel

#include "core/models/unicode_text.h"

#include <cstdint>
#include <memory>

#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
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

std::string clippedToUTF8Bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(utext, &utext_close);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breakGuard(breaks, &ubrk_close);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  std::size_t end = 0;
  if (U_SUCCESS(status)) {
    // The last boundary at or before the limit; native indices are byte offsets.
    const std::int32_t boundary = ubrk_preceding(breaks, static_cast<std::int32_t>(limit) + 1);
    if (boundary != UBRK_DONE && boundary > 0) end = static_cast<std::size_t>(boundary);
  } else {
    // No break rules: whole code points at least.
    end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace tavrel

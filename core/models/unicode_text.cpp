#include "core/models/unicode_text.h"

#include <cstdint>
#include <memory>

#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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

// A character (grapheme cluster) break iterator over UTF-8 text; its native indices are byte
// offsets. Empty when the break rules cannot be loaded.
class CharacterBreaks {
 public:
  explicit CharacterBreaks(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    text_.reset(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    breaks_.reset(ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
    if (U_SUCCESS(status)) ubrk_setUText(breaks_.get(), text_.get(), &status);
    if (U_FAILURE(status)) breaks_.reset();
  }
  UBreakIterator* get() const { return breaks_.get(); }

 private:
  std::unique_ptr<UText, decltype(&utext_close)> text_{nullptr, &utext_close};
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks_{nullptr, &ubrk_close};
};

}  // namespace

std::string validUTF8(std::string_view bytes) { return toUTF8(fromUTF8(bytes)); }

std::string loggableText(std::string_view text, std::size_t limit) {
  const std::string valid = validUTF8(text.substr(0, codePointPrefixBytes(text, limit)));
  std::string out;
  out.reserve(valid.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\u{";
      if (byte >= 0x10) out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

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
  return std::string(text.substr(0, characterPrefixBytes(text, limit)));
}

std::size_t characterPrefixBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  const CharacterBreaks breaks(text);
  if (!breaks.get()) return codePointPrefixBytes(text, limit);  // whole code points at least
  // The last boundary at or before the limit.
  const std::int32_t boundary = ubrk_preceding(breaks.get(), static_cast<std::int32_t>(limit) + 1);
  return boundary == UBRK_DONE || boundary < 0 ? 0 : static_cast<std::size_t>(boundary);
}

std::size_t codePointPrefixBytes(std::string_view text, std::size_t limit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t end = 0;
  while (end < length) {
    std::int32_t next = end;
    U8_FWD_1(bytes, next, length);
    if (static_cast<std::size_t>(next) > limit) break;
    end = next;
  }
  return static_cast<std::size_t>(end);
}

std::size_t firstCharactersBytes(std::string_view text, std::size_t count) {
  const CharacterBreaks breaks(text);
  if (!breaks.get()) {
    // Without the break rules, count scalars instead of clusters.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::size_t n = 0; n < count && i < length; ++n) U8_FWD_1(bytes, i, length);
    return static_cast<std::size_t>(i);
  }
  std::int32_t end = ubrk_first(breaks.get());
  for (std::size_t n = 0; n < count; ++n) {
    const std::int32_t next = ubrk_next(breaks.get());
    if (next == UBRK_DONE) break;
    end = next;
  }
  return static_cast<std::size_t>(end);
}

std::size_t characterCount(std::string_view text) {
  const CharacterBreaks breaks(text);
  if (!breaks.get()) return static_cast<std::size_t>(fromUTF8(text).countChar32());
  std::size_t count = 0;
  ubrk_first(breaks.get());
  while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
  return count;
}

}  // namespace tavrel

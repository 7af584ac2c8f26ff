#include "core/models/file_drop_sanitizer.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace tavrel {
namespace {

constexpr UChar32 kReplacementCharacter = 0xFFFD;

bool isControlOrFormat(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// The name's scalars without ":" and control or format characters. Bytes that are not UTF-8
// become U+FFFD, so the result is always valid text.
std::vector<UChar32> strippedScalars(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = kReplacementCharacter;
    if (c == ':' || isControlOrFormat(c)) continue;
    out.push_back(c);
  }
  return out;
}

std::string utf8(const std::vector<UChar32>& scalars, std::size_t first, std::size_t last) {
  std::string out;
  out.reserve((last - first) * 2);
  for (std::size_t i = first; i < last; ++i) {
    char buffer[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, scalars[i]);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Byte length of the longest prefix of `text` made of whole scalars and at most `limit` bytes.
std::size_t scalarPrefix(std::string_view text, std::size_t limit) {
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

// Byte length of the longest prefix of `text` made of whole grapheme clusters and at most
// `limit` bytes (0 when even the first cluster is longer).
std::size_t graphemePrefix(std::string_view text, std::size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(utext, &utext_close);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breakGuard(breaks, &ubrk_close);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  if (U_FAILURE(status)) return scalarPrefix(text, limit);
  std::size_t end = 0;
  for (std::int32_t next = ubrk_following(breaks, 0); next != UBRK_DONE; next = ubrk_next(breaks)) {
    if (static_cast<std::size_t>(next) > limit) break;
    end = static_cast<std::size_t>(next);
  }
  return end;
}

std::string fitToLimit(const std::string& name) {
  const auto limit = static_cast<std::size_t>(FileDropSanitizer::maxUTF8Bytes);
  if (name.size() <= limit) return name;

  // The name never starts with "." here, so a dot found is at index 1 or later and the stem
  // is never empty.
  const std::string_view whole = name;
  const auto dot = whole.rfind('.');
  const std::string_view stem = whole.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : whole.substr(dot + 1);
  std::string suffix;
  if (!extension.empty() && extension.size() <= FileDropSanitizer::maxKeptExtensionBytes) {
    suffix = "." + std::string(extension);
  }
  const std::size_t room = limit - suffix.size();
  std::size_t keep = graphemePrefix(stem, room);
  // A first character longer than the room (a base with hundreds of combining marks) would
  // leave an empty or hidden ".ext" name; cut inside it instead, between scalars.
  if (keep == 0) keep = scalarPrefix(stem, room);
  return std::string(stem.substr(0, keep)) + suffix;
}

}  // namespace

std::string FileDropSanitizer::sanitize(std::string_view name) {
  // "/" and "\" are single bytes that never occur inside a multi-byte sequence, so the leaf is
  // found on bytes: a separator followed by a combining mark still separates.
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  const std::vector<UChar32> scalars = strippedScalars(name);

  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && isBlank(scalars[first])) ++first;
  while (last > first && isBlank(scalars[last - 1])) --last;
  // Dots come off one scalar at a time so that no leading "." survives in any form; blanks
  // they uncover stay.
  while (first < last && scalars[first] == '.') ++first;
  if (first == last) return std::string(untitled);

  return fitToLimit(utf8(scalars, first, last));
}

}  // namespace tavrel

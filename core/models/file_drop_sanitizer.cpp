#include "core/models/file_drop_sanitizer.h"

#include "core/models/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
  std::size_t keep = characterPrefixBytes(stem, room);
  // A first character longer than the room (a base with hundreds of combining marks) would
  // leave an empty or hidden ".ext" name; cut inside it instead, between scalars.
  if (keep == 0) keep = codePointPrefixBytes(stem, room);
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

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// Small Unicode-aware text helpers for names that come from devices, the platform and users.
// Every input is UTF-8; invalid sequences become U+FFFD.

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string validUTF8(std::string_view bytes);

// Lower case by the Unicode rules, independent of the user's language.
std::string lowercased(std::string_view text);

// `haystack` contains `needle` when both are case-folded.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

// Without white space and line ends (Unicode White_Space) at either end.
std::string trimmedWhitespace(std::string_view text);

// A one-value text of the system (a firmware table entry, for one) as shown: invalid UTF-8
// replaced, trimmed of white space and line ends. None when there is none or nothing is left.
std::optional<std::string> systemText(const std::optional<std::string>& raw);

// The longest prefix of `text` whose UTF-8 length is at most `limit` bytes, cut between
// user-perceived characters (a text that fits is returned whole).
std::string clippedToUTF8Bytes(std::string_view text, std::size_t limit);

// Byte length of the longest prefix of `text` made of whole user-perceived characters and at
// most `limit` bytes (0 when even the first character is longer).
std::size_t characterPrefixBytes(std::string_view text, std::size_t limit);

// Byte length of the longest prefix of `text` made of whole code points and at most `limit`
// bytes.
std::size_t codePointPrefixBytes(std::string_view text, std::size_t limit);

// Byte length of the first `count` user-perceived characters of `text`.
std::size_t firstCharactersBytes(std::string_view text, std::size_t count);

// How many user-perceived characters (grapheme clusters) `text` holds.
std::size_t characterCount(std::string_view text);

// Text from elsewhere as a log line may carry it: invalid UTF-8 replaced, ASCII control
// characters written as "\u{..}" escapes (so it can never start a forged line), and cut to at
// most `limit` bytes of the source.
std::string loggableText(std::string_view text, std::size_t limit = 256);

}  // namespace tavrel

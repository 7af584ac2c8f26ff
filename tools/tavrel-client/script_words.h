#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

// The words of one input-script line and the values they spell: numbers, on/off switches and
// quoted texts. Every reader is strict: the whole word must be the value.
struct ScriptWords {
  static std::string_view trimmed(std::string_view text);
  // The first word and the rest, whose inner spacing is kept.
  static std::pair<std::string_view, std::string_view> firstWord(std::string_view text);
  static std::vector<std::string_view> split(std::string_view text);

  // A finite number.
  static std::optional<double> number(std::string_view word);
  // Any number, "nan", "inf" and "-inf" included: sizes a host is to refuse go as written.
  static std::optional<double> anyNumber(std::string_view word);
  template <class T>
  static std::optional<T> whole(std::string_view word) {
    T value{};
    const auto* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
  }
  // "on" or "off".
  static std::optional<bool> onOff(std::string_view word);

  // One quoted text off the front of `rest` (\" \\ \n \t inside), leaving what follows; the
  // text must be UTF-8.
  static std::expected<std::string, std::string> quoted(std::string_view& rest);
  // A line that is one quoted text and nothing else.
  static std::expected<std::string, std::string> onlyQuoted(std::string_view rest);
  // An index path such as "1.3.0".
  static std::optional<std::vector<std::uint16_t>> indexPath(std::string_view word);

  ScriptWords() = delete;
};

}  // namespace tavrel

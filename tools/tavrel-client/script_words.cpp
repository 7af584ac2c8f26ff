#include "tools/tavrel-client/script_words.h"

#include <cmath>
#include <cstdint>
#include <tuple>

#include "core/protocol/binary_reader.h"

namespace tavrel {

std::string_view ScriptWords::trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::pair<std::string_view, std::string_view> ScriptWords::firstWord(std::string_view text) {
  text = trimmed(text);
  const auto end = text.find_first_of(" \t");
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), trimmed(text.substr(end))};
}

std::vector<std::string_view> ScriptWords::split(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto [word, rest] = firstWord(text); !word.empty(); std::tie(word, rest) = firstWord(rest)) {
    out.push_back(word);
  }
  return out;
}

std::optional<double> ScriptWords::number(std::string_view word) {
  double value = 0;
  const auto* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> ScriptWords::anyNumber(std::string_view word) {
  if (word == "nan") return std::nan("");
  if (word == "inf") return INFINITY;
  if (word == "-inf") return -INFINITY;
  double value = 0;
  const auto* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<bool> ScriptWords::onOff(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

std::expected<std::string, std::string> ScriptWords::quoted(std::string_view& rest) {
  if (rest.size() < 2 || rest.front() != '"') return std::unexpected(std::string("expected a quoted text"));
  std::string out;
  std::size_t i = 1;
  for (; i < rest.size() && rest[i] != '"'; ++i) {
    if (rest[i] != '\\') {
      out.push_back(rest[i]);
      continue;
    }
    if (++i == rest.size()) break;
    switch (rest[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      default: return std::unexpected("unknown escape \"\\" + std::string(1, rest[i]) + "\" in text");
    }
  }
  if (i >= rest.size()) return std::unexpected(std::string("text without its closing quote"));
  // The host reads texts as UTF-8 and refuses the message otherwise.
  if (!isValidUTF8(asBytes(out))) return std::unexpected(std::string("text that is not UTF-8"));
  rest = trimmed(rest.substr(i + 1));
  return out;
}

std::expected<std::string, std::string> ScriptWords::onlyQuoted(std::string_view rest) {
  auto out = quoted(rest);
  if (!out) return out;
  if (!rest.empty()) return std::unexpected(std::string("unexpected characters after the closing quote"));
  return out;
}

std::optional<std::vector<std::uint16_t>> ScriptWords::indexPath(std::string_view word) {
  std::vector<std::uint16_t> path;
  for (std::string_view left = word; !left.empty();) {
    const auto dot = left.find('.');
    const auto index = whole<std::uint16_t>(left.substr(0, dot));
    if (!index) return std::nullopt;
    path.push_back(*index);
    if (dot == std::string_view::npos) break;
    left.remove_prefix(dot + 1);
    if (left.empty()) return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace tavrel

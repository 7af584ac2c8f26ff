#include "platform/accessibility/linux/atspi_key_binding.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>

namespace tavrel {

std::string atspiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

namespace {

// Key names of the toolkits' bindings that are no character, as the glyph codes of the menu
// model.
std::optional<int> glyphForKeyName(std::string_view name) {
  static const std::map<std::string, int, std::less<>> glyphs = {
      {"tab", 2},         {"iso_left_tab", 3}, {"kp_enter", 4},    {"space", 9},     {"delete", 10},
      {"return", 11},     {"backspace", 23},   {"escape", 27},     {"clear", 28},    {"page_up", 98},
      {"prior", 98},      {"caps_lock", 99},   {"left", 100},      {"right", 101},   {"home", 102},
      {"help", 103},      {"up", 104},         {"end", 105},       {"down", 106},    {"page_down", 107},
      {"next", 107},      {"poweroff", 110},   {"f1", 111},        {"f2", 112},      {"f3", 113},
      {"f4", 114},        {"f5", 115},         {"f6", 116},        {"f7", 117},      {"f8", 118},
      {"f9", 119},        {"f10", 120},        {"f11", 121},       {"f12", 122},     {"f13", 135},
      {"f14", 136},       {"f15", 137},        {"eject", 140},     {"f16", 143},     {"f17", 144},
      {"f18", 145},       {"f19", 146}};
  const auto found = glyphs.find(atspiLowered(name));
  if (found == glyphs.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> characterForKeyName(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> characters = {
      {"plus", "+"},  {"minus", "-"},      {"equal", "="},    {"comma", ","},     {"period", "."},
      {"slash", "/"}, {"backslash", "\\"}, {"semicolon", ";"}, {"apostrophe", "'"}, {"bracketleft", "["},
      {"bracketright", "]"}, {"grave", "`"}, {"question", "?"}};
  const auto found = characters.find(atspiLowered(name));
  if (found == characters.end()) return std::nullopt;
  return found->second;
}

// One Unicode scalar in well-formed UTF-8: the binding is the application's text, and what
// passes here goes to the phones as the item's key.
bool isSingleScalar(std::string_view text) {
  if (text.empty()) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || length != text.size()) return false;
  std::uint32_t scalar = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return false;
    scalar = (scalar << 6) | (byte(i) & 0x3f);
  }
  // No overlong forms, surrogates or values past the last scalar.
  constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  return scalar >= least[length] && scalar <= 0x10ffff && (scalar < 0xd800 || scalar > 0xdfff);
}

}  // namespace

std::optional<AtspiShortcut> parseAtspiKeyBinding(std::string_view binding) {
  if (const auto last = binding.rfind(';'); last != std::string_view::npos) binding = binding.substr(last + 1);
  if (binding.empty() || binding.size() > 64) return std::nullopt;
  constexpr int shift = 0x01, option = 0x02, control = 0x04, noCommand = 0x08;
  int modifiers = noCommand;
  while (!binding.empty() && binding.front() == '<') {
    const auto close = binding.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string modifier = atspiLowered(binding.substr(1, close - 1));
    if (modifier == "primary" || modifier == "control" || modifier == "ctrl" || modifier == "ctl") {
      modifiers &= ~noCommand;
    } else if (modifier == "shift") {
      modifiers |= shift;
    } else if (modifier == "alt" || modifier == "mod1") {
      modifiers |= option;
    } else if (modifier == "super" || modifier == "meta" || modifier == "hyper" || modifier == "mod4") {
      modifiers |= control;
    }
    binding.remove_prefix(close + 1);
  }
  if (binding.empty()) return std::nullopt;
  AtspiShortcut shortcut;
  shortcut.modifiers = modifiers;
  if (isSingleScalar(binding)) {
    shortcut.character = std::string(binding);
  } else if (const auto glyph = glyphForKeyName(binding)) {
    shortcut.glyph = glyph;
  } else if (const auto character = characterForKeyName(binding)) {
    shortcut.character = *character;
  } else {
    return std::nullopt;
  }
  return shortcut;
}

}  // namespace tavrel

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// A toolkit's name (an action, a key) in ASCII lower case, as the names are compared.
std::string atspiLowered(std::string_view text);

// The key and modifier attributes of a menu item ("AXMenuItemCmdChar", "AXMenuItemCmdGlyph"
// and "AXMenuItemCmdModifiers" values) from a toolkit key binding such as "<Primary><Shift>n"
// or "<Alt>f;<Alt>f:q;<Control>q" (the shortcut is the last part). Control (Primary) is the
// command key; Alt is option; Super is control. Nothing for an empty or unknown key.
struct AtspiShortcut {
  std::string character;
  std::optional<int> glyph;
  int modifiers = 0;
  bool operator==(const AtspiShortcut&) const = default;
};
std::optional<AtspiShortcut> parseAtspiKeyBinding(std::string_view binding);

}  // namespace tavrel

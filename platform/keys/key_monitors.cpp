#include "platform/keys/key_monitors.h"

#include <cctype>

#include "platform/keys/linux/x11_key_monitors.h"
#include "platform/keys/sim/sim_key_monitors.h"

namespace tavrel {

bool KeyChord::matches(const KeyDown& key) const {
  if ((key.modifiers & key_modifier::chordMask) != modifiers) return false;
  if (key.charactersIgnoringModifiers.size() != character.size()) return false;
  for (std::size_t i = 0; i < character.size(); ++i) {
    const auto lower = std::tolower(static_cast<unsigned char>(key.charactersIgnoringModifiers[i]));
    if (lower != static_cast<unsigned char>(character[i])) return false;
  }
  return true;
}

std::string chordText(const KeyChord& chord) {
  std::string text;
  if (chord.modifiers & key_modifier::command) text += "Super+";
  if (chord.modifiers & key_modifier::control) text += "Ctrl+";
  if (chord.modifiers & key_modifier::option) text += "Alt+";
  if (chord.modifiers & key_modifier::shift) text += "Shift+";
  for (const char c : chord.character) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::shared_ptr<KeyMonitors> makeKeyMonitors(KeyMonitorsKind kind, const std::string& displayName) {
  if (kind == KeyMonitorsKind::x11) return X11KeyMonitors::open(displayName.empty() ? nullptr : displayName.c_str());
  return std::make_shared<SimKeyMonitors>();
}

}  // namespace tavrel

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

std::shared_ptr<KeyMonitors> makeKeyMonitors(KeyMonitorsKind kind, const std::string& displayName) {
  if (kind == KeyMonitorsKind::x11) return X11KeyMonitors::open(displayName.empty() ? nullptr : displayName.c_str());
  return std::make_shared<SimKeyMonitors>();
}

}  // namespace tavrel

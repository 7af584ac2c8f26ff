#include "platform/presence/local_input_hold.h"

#include "platform/keys/key_monitors.h"
#include "platform/presence/linux/x11_local_input_hold.h"
#include "platform/presence/sim/sim_local_input_hold.h"

namespace tavrel {

bool localInputHoldPassesKey(std::uint32_t modifiers) {
  using namespace key_modifier;
  return (modifiers & chordMask) == (shift | option | command);
}

std::shared_ptr<LocalInputHold> makeLocalInputHold(LocalInputHoldKind kind, const std::string& displayName,
                                                   const std::filesystem::path& guardFile) {
  if (kind == LocalInputHoldKind::x11) return X11LocalInputHold::open({.displayName = displayName, .guardFile = guardFile});
  return std::make_shared<SimLocalInputHold>();
}

}  // namespace tavrel

#include "platform/presence/focus_hold.h"

#include "platform/presence/linux/x11_focus_hold.h"
#include "platform/presence/sim/sim_focus_hold.h"

namespace tavrel {

std::shared_ptr<FocusHold> makeFocusHold(FocusHoldKind kind, const std::string& displayName) {
  if (kind == FocusHoldKind::x11) return X11FocusHold::open(displayName);
  return std::make_shared<SimFocusHold>();
}

}  // namespace tavrel

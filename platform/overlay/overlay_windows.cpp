#include "platform/overlay/overlay_windows.h"

#include "platform/overlay/linux/x11_overlay_windows.h"
#include "platform/overlay/sim/sim_overlay_windows.h"

namespace tavrel {

std::unique_ptr<OverlayWindows> makeOverlayWindows(OverlayWindowsKind kind, const std::string& displayName) {
  if (kind == OverlayWindowsKind::x11) {
    return X11OverlayWindows::open(displayName.empty() ? nullptr : displayName.c_str());
  }
  return std::make_unique<SimOverlayWindows>();
}

}  // namespace tavrel

#include "platform/workspace/desktop_backends.h"

#include "platform/accessibility/linux/x11_accessibility.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/workspace/linux/x11_workspace.h"
#include "platform/workspace/sim/sim_workspace.h"

namespace tavrel {

DesktopBackends makeDesktopBackends(DesktopBackendKind kind, Executor& effects, const std::string& displayName) {
  if (kind == DesktopBackendKind::simulated) {
    return {std::make_shared<SimWorkspace>(), std::make_shared<SimAccessibility>(effects)};
  }
  auto desktop = X11Desktop::open(displayName);
  if (!desktop) return {};
  return {std::make_shared<X11Workspace>(desktop), std::make_shared<X11Accessibility>(desktop)};
}

}  // namespace tavrel

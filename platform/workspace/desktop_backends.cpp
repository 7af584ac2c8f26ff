#include "platform/workspace/desktop_backends.h"

#include "platform/accessibility/linux/x11_accessibility.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/workspace/linux/desktop_entry_catalog.h"
#include "platform/workspace/linux/x11_workspace.h"
#include "platform/workspace/sim/sim_application_catalog.h"
#include "platform/workspace/sim/sim_workspace.h"

namespace tavrel {

DesktopBackends makeDesktopBackends(DesktopBackendKind kind, Executor& effects, const std::string& displayName) {
  if (kind == DesktopBackendKind::simulated) {
    return {std::make_shared<SimWorkspace>(), std::make_shared<SimAccessibility>(effects),
            std::make_shared<SimApplicationCatalog>()};
  }
  auto catalog = std::make_shared<DesktopEntryCatalog>();
  auto desktop = X11Desktop::open(displayName);
  if (!desktop) return {nullptr, nullptr, catalog};
  return {std::make_shared<X11Workspace>(desktop), std::make_shared<X11Accessibility>(desktop), catalog};
}

}  // namespace tavrel

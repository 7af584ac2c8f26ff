#include "platform/workspace/desktop_backends.h"

#include "platform/accessibility/linux/atspi_accessibility.h"
#include "platform/accessibility/linux/x11_accessibility.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/workspace/linux/atspi_workspace.h"
#include "platform/workspace/linux/desktop_entry_catalog.h"
#include "platform/workspace/linux/x11_workspace.h"
#include "platform/workspace/sim/sim_application_catalog.h"
#include "platform/workspace/sim/sim_workspace.h"

namespace tavrel {

namespace {

// The applications' own trees when the desktop's accessibility bus answers; null otherwise.
std::shared_ptr<Accessibility> atspiAccessibility(const std::shared_ptr<X11Desktop>& desktop) {
  const auto address = AtspiBus::findAddress();
  if (!address) return nullptr;
  auto bus = AtspiBus::connect(*address);
  if (!bus || !bus->applications(1.0)) return nullptr;
  return std::make_shared<AtspiAccessibility>(desktop, std::move(bus));
}

}  // namespace

DesktopBackends makeDesktopBackends(DesktopBackendKind kind, Executor& effects, const std::string& displayName) {
  if (kind == DesktopBackendKind::simulated) {
    return {std::make_shared<SimWorkspace>(), std::make_shared<SimAccessibility>(effects),
            std::make_shared<SimApplicationCatalog>(), false, makeIconRenderer(IconRendererKind::simulated)};
  }
  auto catalog = std::make_shared<DesktopEntryCatalog>();
  auto icons = makeIconRenderer(IconRendererKind::desktop);
  if (kind == DesktopBackendKind::accessibilityBus) {
    const auto address = AtspiBus::findAddress();
    auto bus = address ? AtspiDesktop::open(*address) : nullptr;
    if (!bus) return {nullptr, nullptr, catalog, false, icons};
    return {std::make_shared<AtspiWorkspace>(bus), std::make_shared<AtspiAccessibility>(bus), catalog, true, icons};
  }
  auto desktop = X11Desktop::open(displayName);
  if (!desktop) return {nullptr, nullptr, catalog, false, icons};
  if (auto trees = atspiAccessibility(desktop)) {
    return {std::make_shared<X11Workspace>(desktop), std::move(trees), catalog, true, icons};
  }
  return {std::make_shared<X11Workspace>(desktop), std::make_shared<X11Accessibility>(desktop), catalog, false, icons};
}

}  // namespace tavrel

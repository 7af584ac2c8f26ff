#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/executor.h"
#include "platform/accessibility/accessibility.h"
#include "platform/icons/icon_renderer.h"
#include "platform/workspace/application_catalog.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

enum class DesktopBackendKind : std::uint8_t { simulated, x11, accessibilityBus };

// The running applications and their accessibility, from one desktop, and the applications
// installed for it.
struct DesktopBackends {
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<ApplicationCatalog> applications;
  // Whether `accessibility` reads the applications' own trees (menus, focused elements), not
  // only their windows.
  bool readsApplicationTrees = false;
  // Draws the installed applications' icons.
  std::shared_ptr<IconRenderer> icons;
};

// simulated: an empty SimWorkspace, a SimAccessibility whose effects run on `effects` and an
// empty SimApplicationCatalog with a SimIconRenderer. x11: the X session `displayName` names ($DISPLAY when empty),
// both null when it cannot be reached, and the desktop entries of the XDG data folders with
// their icons from the desktop's icon themes; the
// accessibility reads the applications' trees from the accessibility bus when it answers.
// accessibilityBus: a desktop whose windows no X client sees (GNOME on Wayland), through the
// accessibility bus alone (AtspiWorkspace, AtspiAccessibility over an AtspiDesktop); both null
// when the bus does not answer; the desktop entries and icons as for x11.
DesktopBackends makeDesktopBackends(DesktopBackendKind kind, Executor& effects, const std::string& displayName = {});

}  // namespace tavrel

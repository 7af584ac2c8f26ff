#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/executor.h"
#include "platform/accessibility/accessibility.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

enum class DesktopBackendKind : std::uint8_t { simulated, x11 };

// The running applications and their accessibility, from one desktop.
struct DesktopBackends {
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Accessibility> accessibility;
};

// simulated: an empty SimWorkspace and a SimAccessibility whose effects run on `effects`.
// x11: the X session `displayName` names ($DISPLAY when empty); both null when it cannot be
// reached.
DesktopBackends makeDesktopBackends(DesktopBackendKind kind, Executor& effects, const std::string& displayName = {});

}  // namespace tavrel

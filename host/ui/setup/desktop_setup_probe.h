#pragma once

#include <string>

#include "host/ui/setup/add_device_window_model.h"

namespace tavrel {

// Looks at this desktop the way the host's real backends will use it: whether the X server at
// `displayName` answers, whether the user's PipeWire takes a connection, and whether the
// accessibility bus can be found and reached. Each look connects and lets go at once; it may
// take a few milliseconds, so the window asks when it is shown, not on every redraw.
class DesktopSetupProbe {
 public:
  static AddDeviceWindowModel::DesktopChecks probe(const std::string& displayName);
  DesktopSetupProbe() = delete;
};

}  // namespace tavrel

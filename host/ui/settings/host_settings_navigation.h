#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/tracked.h"
#include "host/ports/presence_services.h"

namespace tavrel {

// Which page the Settings window shows, and a device whose details the Devices page should
// open, shared by the tray panel, the window presenter and the window. The window binds the
// page both ways: a click on a tab writes it here, and whoever writes it here turns the page.
// Both notify only on a change. Main actor.
struct HostSettingsNavigation {
  using Tab = HostWindowPresenter::SettingsTab;

  Tracked<Tab> tab{Tab::general};
  // The phone endpoint id of the device to show; the Devices page clears it once consumed.
  Tracked<std::optional<std::string>> deviceDetailsRequest;

  // "general", "devices", "soundAndCamera", "notifications", "privacy", "diagnostics".
  static std::string tabName(Tab tab);
  static std::optional<Tab> tabNamed(std::string_view name);
};

}  // namespace tavrel

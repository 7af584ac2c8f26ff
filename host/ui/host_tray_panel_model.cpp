#include "host/ui/host_tray_panel_model.h"

namespace tavrel {

namespace {

using Route = HostSessionService::ConnectionHealth::Route;

constexpr const char* kWifi = "Wi\u2011Fi";

}  // namespace

std::vector<std::string> HostTrayPanelModel::problemLines(const Inputs& inputs) {
  std::vector<std::string> lines;
  if (!inputs.isRunning) return lines;
  if (inputs.health.wifi.which == Route::Case::notWorking) lines.push_back(std::string(kWifi) + ": " + inputs.health.wifi.why);
  if (inputs.health.remote.which == Route::Case::notWorking) lines.push_back("Remote: " + inputs.health.remote.why);
  return lines;
}

std::string HostTrayPanelModel::statusTitle(const Inputs& inputs) {
  if (inputs.isRunning && inputs.connected.empty() && inputs.state.which() == ConnectionState::Case::advertising) {
    std::string ready;
    const auto add = [&](const Route& route, const char* name) {
      if (route.which != Route::Case::ready) return;
      if (!ready.empty()) ready += " and ";
      ready += name;
    };
    add(inputs.health.wifi, kWifi);
    add(inputs.health.remote, "Remote");
    if (!ready.empty()) return "Ready \u00b7 " + ready;
  }
  return inputs.statusHeadline;
}

HostTrayPanelModel::Dot HostTrayPanelModel::statusDotColor(const Inputs& inputs,
                                                               const std::vector<std::string>& problems) {
  if (!inputs.connected.empty()) return Dot::accent;
  if (inputs.state.which() == ConnectionState::Case::failed) return Dot::orange;
  if (!problems.empty()) return Dot::orange;
  if (inputs.isRunning && inputs.state.which() == ConnectionState::Case::advertising) return Dot::green;
  return Dot::secondary;
}

HostTrayPanelModel::View HostTrayPanelModel::view(const Inputs& inputs) {
  View view;
  view.problems = problemLines(inputs);
  view.statusTitle = statusTitle(inputs);
  view.dot = statusDotColor(inputs, view.problems);
  view.showsLocalNetworkButton = inputs.isRunning && inputs.health.localNetworkOff;
  for (const auto& device : inputs.connected) {
    // The same name, disc and line as the Devices tab in Settings.
    const auto trusted = device.phoneEndpointID ? inputs.trustedNames.find(*device.phoneEndpointID)
                                                : inputs.trustedNames.end();
    const std::string& name = trusted != inputs.trustedNames.end() ? trusted->second : device.displayName;
    view.devices.push_back({device.id.uuid.uuidString(), name, HostDevicesSettings::statusLine(device),
                            device.phoneEndpointID.has_value(), device.phoneEndpointID.value_or(""),
                            HostDevicesSettings::disc(device.deviceKind, device.displayName, device)});
  }
  view.showsDisconnectAll = inputs.connected.size() >= 2;
  view.primaryTitle =
      inputs.hasScreenRecording && inputs.hasAccessibility ? "Add a Device\u2026" : "Set Up Tavrel\u2026";
  view.keepActive = inputs.keepActive;
  view.openAtLogin = inputs.loginStatus == LoginStatus::enabled;
  if (!inputs.keepActive && inputs.hasRemoteDevice) {
    view.notes.push_back("Remote can\u2019t wake this computer if it sleeps.");
  }
  if (inputs.keepActive && inputs.isRunning && !inputs.keepActiveHeld) {
    view.notes.push_back(std::string(kKeepActiveUnavailable));
  } else if (inputs.keepActive && inputs.hasInternalBattery) {
    view.notes.push_back("Closing the lid still sleeps it.");
  }
  const bool idleWhileHosting = inputs.isRunning && !inputs.keepActive;
  if (idleWhileHosting && (!inputs.hasInternalBattery || inputs.isOnACPower) && inputs.wakeOnNetwork == false) {
    view.notes.push_back("Turn on Wake-on-LAN for this computer\u2019s network adapter to reach it while it sleeps.");
  }
  if (idleWhileHosting && inputs.hasInternalBattery && !inputs.isOnACPower) {
    view.notes.push_back("On battery \u2014 your computer won\u2019t wake for a connection.");
  }
  if (inputs.loginFailure) {
    view.loginNote = *inputs.loginFailure;
  } else if (inputs.loginStatus == LoginStatus::requiresApproval) {
    view.loginNote = "Open at Login is waiting for your approval in the desktop\u2019s startup applications.";
    view.showsLoginSettingsButton = true;
  }
  return view;
}

}  // namespace tavrel

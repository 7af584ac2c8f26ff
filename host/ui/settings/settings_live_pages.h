#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ui/setup/add_device_window_model.h"

class QQmlEngine;

namespace tavrel {

class HostSessionService;
class HostWindowPresenter;
struct HostSettingsNavigation;

// The Settings window's Devices, Privacy and Diagnostics tabs on the C++ side: the view model
// `LivePages` their QML reads (each tab's rows as plain maps, rebuilt from the session's
// snapshot whenever what they show changes) and calls, each method an operation of the session
// service. It keeps the tabs' own state: which device's details sheet is open, the
// pending details request from the tray panel, and the sheet's one-second tick on the main
// actor's clock (the in-use flags it shows are not all observable). Qt stays in the source file.
// Main actor only.
class SettingsLivePages {
 public:
  SettingsLivePages(QQmlEngine& engine, Executor& mainActor);
  ~SettingsLivePages();
  SettingsLivePages(const SettingsLivePages&) = delete;
  SettingsLivePages& operator=(const SettingsLivePages&) = delete;

  // `presenter` opens the Add a Device window for "Add a Device…"; the Devices tab takes the
  // details requests of `navigation` (it outlives the binding).
  void bind(std::shared_ptr<HostSessionService> session, std::shared_ptr<HostWindowPresenter> presenter,
            HostSettingsNavigation* navigation);
  // How the Privacy tab looks at this desktop: the probe Add a Device uses, run on `background`
  // each time the tab shows. Set before bind(); without one the desktop's rows read as not there.
  void setDesktopChecks(Executor& background, std::function<AddDeviceWindowModel::DesktopChecks()> probe);
  void unbind();

  // Asks for one device's details, as the tray panel does through the navigation: the Devices
  // tab opens its sheet when it shows, at once if it already does.
  void requestDeviceDetails(const std::string& phoneEndpointID);

  // What the tabs show now as "key=value" lines, for tests and diagnostics: "devices",
  // "details", "privacy" or "diagnostics".
  std::vector<std::string> texts(const std::string& tab) const;
  // Calls a method of the tabs' view model as its control would: "devicesShown",
  // "showDetails" (endpoint), "closeDetails", "disconnect" (endpoint), "remove" (endpoint),
  // "addDevice", "privacyShown", "grant" (row key), "openSettings" (row key), "resetIdentity",
  // "setOverlay" ("1"/"0"); false when it has no such method.
  bool press(const std::string& action, const std::string& value = {});

  // The tabs' state, which their view model reaches; defined in the source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel

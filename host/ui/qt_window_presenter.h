#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ports/presence_services.h"
#include "host/ui/settings/host_settings_navigation.h"

class QQmlEngine;
class QQuickWindow;
class QObject;

namespace tavrel {
// A picture of a window as PNG bytes; empty when it has none.
std::vector<std::uint8_t> pngOfWindow(QQuickWindow& window);
}  // namespace tavrel

namespace tavrel {

// The one place that opens the application's windows: each identifier ("tavrel" for Add a
// Device, "help", "about", "arrangeDisplays", and the Settings window) has at most one window,
// made from its QML file on first open and shown, brought forward and raised again 0.15 s later
// on every later open. Closing a window only hides it. Settings opens at the page asked for,
// or at the page last shown. Main actor only.
class QtWindowPresenter final : public HostWindowPresenter {
 public:
  static constexpr double kSecondRaiseSeconds = 0.15;
  static constexpr const char* kSettingsID = "Settings";

  // `engine` outlives the presenter; the windows' QML reads what the engine's context gives.
  QtWindowPresenter(Executor& mainActor, QQmlEngine& engine);
  ~QtWindowPresenter() override;

  void openWindow(const std::string& windowID) override;
  void openSettings(SettingsTab tab) override;

  // The tab the Settings window shows ("general", "devices", ...).
  std::string settingsTab() const { return HostSettingsNavigation::tabName(navigation_.tab.get()); }
  static std::string tabName(SettingsTab tab) { return HostSettingsNavigation::tabName(tab); }
  // The Settings window's page and device-details request; the window reads it as
  // `navigation` and writes the page back when a tab is clicked.
  HostSettingsNavigation& navigation() { return navigation_; }
  // Runs before each window opens (the shell reads the desktop's colour scheme again).
  void setWillOpen(std::function<void()> willOpen) { willOpen_ = std::move(willOpen); }
  // Whether an identifier names one of the application's windows.
  static bool isWindowID(const std::string& windowID);

  // How many windows were made for an identifier (at most one), whether it is visible, and a
  // picture of it as PNG bytes (empty when it has none); for tests and diagnostics.
  int madeCount(const std::string& windowID) const;
  bool isVisible(const std::string& windowID) const;
  std::vector<std::uint8_t> imagePNG(const std::string& windowID) const;
  // Any visible application window.
  bool anyVisible() const;

 private:
  QQuickWindow* windowFor(const std::string& windowID);
  void raise(const std::string& windowID);

  Executor& mainActor_;
  QQmlEngine& engine_;
  std::map<std::string, QQuickWindow*> windows_;
  std::map<std::string, int> made_;
  HostSettingsNavigation navigation_;
  std::unique_ptr<QObject> navigationBridge_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> willOpen_;
};

}  // namespace tavrel

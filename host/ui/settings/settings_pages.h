#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"

class QQmlEngine;

namespace tavrel {

class HostLoginItem;
class HostSessionService;
class HostUpdater;
class HostWindowPresenter;

// The General and Notifications pages of the Settings window in C++: the context object
// `settings` their QML reads (each page's rows as a map, rebuilt on every change of what they
// show) and the one way they act, each action an operation of the service that owns the
// setting and persists it. The pages keep no setting of their own. Qt stays in the source
// file. Main actor only.
class SettingsPages {
 public:
  // What the pages use beyond the session service; each may be left out, and its rows then
  // show their resting state.
  struct Hooks {
    std::shared_ptr<HostLoginItem> loginItem;
    std::shared_ptr<HostUpdater> updater;
    // The program's version text, as in "1.4 (212)".
    std::string version;
    std::function<bool()> hasInternalBattery;
    std::function<bool()> isOnACPower;
    // The last read of waking for network access; none until a read has finished.
    std::function<std::optional<bool>()> wakeOnNetwork;
    // The notification forwarder's switch (persisted, the watcher started or stopped).
    std::function<void(bool)> setForwardingEnabled;
    // The desktop's privacy settings.
    std::function<void()> openPrivacySettings;
  };

  SettingsPages(QQmlEngine& engine, Executor& mainActor, HostWindowPresenter& presenter);
  ~SettingsPages();
  SettingsPages(const SettingsPages&) = delete;
  SettingsPages& operator=(const SettingsPages&) = delete;

  void bind(std::shared_ptr<HostSessionService> session, Hooks hooks);
  void unbind();

  // What a page shows now ("general", "notifications"), as "key=value" lines; for tests and
  // diagnostics.
  std::vector<std::string> texts(const std::string& page) const;
  // Does what the pages' controls do: "curtain", "blockInput", "hideNames", "keepSilent",
  // "keepActive", "openAtLogin", "checkAutomatically", "forwarding", "focusPark",
  // "notifyOnConnect" take "1" or "0"; "commitName" the draft; "kind" the selection's number;
  // "display" the display id; and "generalShown", "notificationsShown", "offerNotNow",
  // "offerKeepActive", "setUp", "openPrivacy", "checkForUpdates", "openNotificationSettings"
  // take nothing.
  void press(const std::string& action, const std::string& value = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel

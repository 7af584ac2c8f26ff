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

// The General and Notifications pages of the Settings window in C++: the view model
// `SettingsPages` their QML reads (each page's rows as a map, rebuilt from the session's
// snapshot on every change of what they show) and calls, each method an operation of the
// service that owns the setting and persists it. The pages keep no setting of their own. Qt
// stays in the source file. Main actor only.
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
    // Whether Keep Active holds the machine awake now; none: it is taken to.
    std::function<bool()> isKeepActiveHeld;
    // The last read of waking for network access; none until a read has finished.
    std::function<std::optional<bool>()> wakeOnNetwork;
    // The notification forwarder's switch (persisted, the watcher started or stopped).
    std::function<void(bool)> setForwardingEnabled;
    // The desktop's startup applications, where Open at Login waits for approval; none: the
    // row offers no button.
    std::function<bool()> openStartupSettings;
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
  // Calls a method of the pages' view model as its control would ("setCurtain" with "1" or
  // "0", "commitName" with the draft, "setKind" with the selection's number, "generalShown"
  // with nothing, ...); false when it has no such method.
  bool press(const std::string& action, const std::string& value = {});

  // The pages' state, which their view model reaches; defined in the source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel

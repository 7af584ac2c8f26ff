#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/tracked.h"
#include "host/ports/presence_services.h"
#include "host/services/host_issue_report.h"
#include "host/ui/design_kit.h"
#include "host/ui/settings/settings_pages.h"

namespace tavrel {

class HostSessionService;
class HostLoginItem;
class HostUpdater;
class SetupWindows;
class SettingsLivePages;

// The desktop application: the Qt event loop as the main actor, the tray item (a
// StatusNotifierItem where the desktop runs a watcher, an XEmbed icon otherwise) with its
// panel, and the windows, all over the one session service. Qt stays behind this plain
// interface: nothing that includes it compiles a Qt header.
class DesktopShell {
 public:
  struct Hooks {
    // The tray item's start-up task, run once when the item is in place (at once when the
    // desktop has no tray: the terminal then stands in for it).
    std::function<void()> labelAppeared;
    // Quit chosen: the program's termination steps, then stop().
    std::function<void()> quit;
    // "Updates" checks the release feed now, and waits while a check is under way; a release
    // found is told in the panel. None: the button does nothing.
    std::shared_ptr<HostUpdater> updater;
    // "Report a Problem…": starts the issue report, which is busy (and the item disabled and
    // retitled) while `reportIsPreparing` holds.
    std::function<void()> reportProblem;
    const Tracked<bool>* reportIsPreparing = nullptr;
    // The line the panel shows when no mail program took the last report, and its "Show in
    // Folder"; none: nothing is shown.
    const Tracked<std::optional<HostIssueReport::Notice>>* reportNotice = nullptr;
    std::function<void()> showReportInFolder;
    // What Settings' Diagnostics tab reaches: the support mail, the log's export, share and
    // clear. None: its buttons are not offered.
    std::optional<DesignKit::Services> support;
    // The program's one-line build text, shown in About.
    std::string buildDescription;
    // The version shown in About: the build's.
    std::string version;
    // What the Settings window uses beyond the session; its login item, updater and version
    // are the ones above.
    SettingsPages::Hooks settings;
  };

  // None when no X server answers at `displayName`, or when the toolkit cannot open it after
  // all (a server that is just starting): the terminal stands in.
  static std::unique_ptr<DesktopShell> start(const std::string& displayName);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  Executor& mainActor();
  // Opens the windows; the session service is given it as its presenter.
  std::shared_ptr<HostWindowPresenter> presenter();
  // The Add a Device and Arrange Displays windows' side in C++.
  SetupWindows& setupWindows();
  // The Settings window's Devices, Privacy and Diagnostics tabs in C++.
  SettingsLivePages& settingsLivePages();
  // The Settings window's General and Notifications pages' side in C++.
  SettingsPages& settingsPages();

  // Main actor: puts the tray item in place and binds the panel and windows to `session`.
  void show(std::shared_ptr<HostSessionService> session, std::shared_ptr<HostLoginItem> loginItem, Hooks hooks);
  // Main actor, at termination: the tray item and panel go, and the shell lets go of the
  // session and the login item so that they end with the program's own references.
  void close();
  // Main thread, before run(): `stepBegins` as the event loop starts handling an event or wakes,
  // `aboutToWait` as it is about to wait for events (the stall watchdog's heartbeat).
  void watchSteps(std::function<void()> stepBegins, std::function<void()> aboutToWait);
  // Runs the event loop until stop(); its code.
  int run();
  // The X display went away under the running shell. The toolkit, once it notices, ends the
  // process with exit status 1 on the main thread; `lost` runs once before it, there, and is
  // to end the run in order and the process with it (the toolkit's own end and teardown talk
  // to the server that is gone). It also runs, on the main thread, when the host heard of the
  // loss first (displayLost()). Should the toolkit end the process from another thread, it
  // runs from the exit handler there, as the last chance. Set before run().
  void onDisplayLost(std::function<void()> lost);
  // Main thread: another connection to the display noticed that it went away.
  void displayLost();
  // Any thread.
  void stop();

  // What a test or a diagnostic reads back, main actor: the tray item's icon ("plain",
  // "badge", "warning"), its tool tip, whether the tray is a StatusNotifierItem, the panel's
  // visibility and a PNG of it; the panel's derived texts as "key=value" lines.
  std::string trayIcon() const;
  std::string trayToolTip() const;
  bool trayIsVisible() const;
  void togglePanel();
  bool panelIsVisible() const;
  std::vector<std::uint8_t> panelPNG() const;
  std::vector<std::string> panelTexts() const;
  // Calls a method of the panel's view model as its button would ("addDevice", "quit",
  // "disconnect:<client id>", "setKeepActive" with `value`, ...); false when it has none.
  bool pressPanel(const std::string& action, bool value = false);
  // Makes every window dark or light ("dark", "light"), or follow the platform theme (empty),
  // as the desktop's colour scheme does; main actor.
  void setColorScheme(const std::string& scheme);
  // The line the panel shows about the last report (empty: none), and its folder.
  std::string reportNotice() const;

  // The shell's state, which its view models reach; defined in the source file.
  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel

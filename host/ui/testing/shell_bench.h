#pragma once

#include <stdlib.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "base/thread_pool.h"
#include "host/ports/testing/neighbour_bench.h"
#include "host/session/host_session_service.h"
#include "host/ui/desktop_shell.h"
#include "host/ui/testing/qt_test_steps.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/keys/sim/sim_key_monitors.h"
#include "platform/notifications/sim/sim_user_notifications.h"
#include "platform/storage/user_defaults.h"
#include "platform/urlopen/settings_opener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_desk.h"
#include "tests/support/xvfb_server.h"

namespace tavrel::testing {

// The desktop's settings program as the tests see it: the panes asked for, and, while
// `available` is false, none that starts.
struct BenchSettingsOpener final : SettingsOpener {
  SimSettingsOpener sim;
  bool available = true;
  std::expected<void, UrlOpenError> open(SettingsPane pane) override {
    if (!available) return std::unexpected(UrlOpenError::unavailable);
    return sim.open(pane);
  }
  std::vector<SettingsPane> opened() const { return sim.opened(); }
};

// What a suite of window tests shares: one X server, the application (Qt allows one per
// process) and one session service over faked neighbours, so the windows do not disturb each
// other and the suite pays for the start once.
struct ShellBench {
  TempDir folder;
  std::optional<ScopedTavrelHome> home;
  std::optional<XvfbServer> xvfb;
  // A window manager on the server, when the suite asked for one.
  std::optional<ChildProcess> windowManager;
  std::unique_ptr<DesktopShell> shell;
  ThreadPool pool;
  std::unique_ptr<UserDefaults> defaults;
  NeighbourBench neighbours;
  SimDisplayRegistry displays;
  SimKeyMonitors keys;
  std::unique_ptr<SimUserNotifications> notifications;
  BenchSettingsOpener settings;
  std::shared_ptr<HostSessionService> session;

  // Runtime, home and configuration folders of the suite's own; before anything reads them.
  void usePrivateFolders() {
    const auto runtime = folder.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", folder.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  }

  // The X server (with openbox managing its windows when `openbox`), the application and the
  // session service; `shell` stays empty when the server or the application could not start,
  // and `windowManager` when openbox could not. Call on the test's thread, once the
  // environment is set.
  void start(const XvfbServer::Options& screen = {}, bool openbox = false) {
    setenv("QT_QUICK_BACKEND", "software", 1);
    home.emplace();
    defaults = std::make_unique<UserDefaults>();
    xvfb = XvfbServer::start(screen);
    if (!xvfb) return;
    if (openbox) {
      windowManager = startOpenbox(xvfb->displayName());
      if (!windowManager) return;
    }
    shell = DesktopShell::start(xvfb->displayName());
    if (!shell) return;
    Executor& main = shell->mainActor();
    ::tavrel::detail::RunScope scope(&main);
    notifications = std::make_unique<SimUserNotifications>(main);
    session = HostSessionService::make({.mainActor = &main,
                                        .defaults = defaults.get(),
                                        .lan = neighbours.lan,
                                        .p2p = neighbours.p2p,
                                        .neighbours = &neighbours,
                                        .queues = &pool,
                                        .displays = &displays,
                                        .keyMonitors = &keys,
                                        .notifications = notifications.get(),
                                        .settingsOpener = &settings});
  }

  // Closes the windows and the session on the main actor, then the application.
  void end() {
    if (shell) {
      ::tavrel::detail::RunScope scope(&shell->mainActor());
      shell->close();
      session.reset();
    }
    shell.reset();
    windowManager.reset();
  }
};

}  // namespace tavrel::testing

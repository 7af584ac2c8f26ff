#pragma once

#include <stdlib.h>

#include <QEventLoop>
#include <QImage>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
  // `desktop`, when given, starts more of the desktop (a panel) once the window manager runs
  // and before the application, and says whether it did.
  void start(const XvfbServer::Options& screen = {}, bool openbox = false,
             const std::function<bool(const std::string& displayName)>& desktop = {}) {
    setenv("QT_QUICK_BACKEND", "software", 1);
    home.emplace();
    defaults = std::make_unique<UserDefaults>();
    xvfb = XvfbServer::start(screen);
    if (!xvfb) return;
    if (openbox) {
      windowManager = startOpenbox(xvfb->displayName());
      if (!windowManager) return;
    }
    if (desktop && !desktop(xvfb->displayName())) return;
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

// Whether the server has put the window where Qt draws it, at its size, and the screen shows
// there what the window renders: a window manager that applies a size late, or not at all,
// would show the content elsewhere than where it takes clicks. Waits for it to settle (a
// window that is still changing may be a frame behind); a lasting difference fails.
inline ::testing::AssertionResult drawnWhereItIs(X11Desk& desk, QQuickWindow& window) {
  std::string why;
  const bool settled = runQtUntil([&] {
    letWindowsPaint();
    const auto onScreen = desk.geometry(window.winId());
    if (!onScreen || onScreen->x != window.x() || onScreen->y != window.y() || onScreen->width != window.width() ||
        onScreen->height != window.height()) {
      why = "the server holds the window at " + (onScreen ? std::to_string(onScreen->x) + "," +
                                                                std::to_string(onScreen->y) + " " +
                                                                std::to_string(onScreen->width) + "x" +
                                                                std::to_string(onScreen->height)
                                                          : std::string("nowhere")) +
            ", Qt at " + std::to_string(window.x()) + "," + std::to_string(window.y()) + " " +
            std::to_string(window.width()) + "x" + std::to_string(window.height());
      return false;
    }
    const QImage rendered = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    const auto screen = desk.picture(*onScreen);
    if (rendered.width() != onScreen->width || rendered.height() != onScreen->height || screen.empty()) {
      why = "no picture to compare";
      return false;
    }
    std::size_t same = 0;
    for (int y = 0; y < rendered.height(); ++y) {
      for (int x = 0; x < rendered.width(); ++x) {
        const QRgb a = rendered.pixel(x, y);
        const std::uint32_t b = screen[static_cast<std::size_t>(y) * static_cast<std::size_t>(onScreen->width) +
                                       static_cast<std::size_t>(x)];
        const int difference = std::abs(qRed(a) - static_cast<int>((b >> 16) & 0xff)) +
                               std::abs(qGreen(a) - static_cast<int>((b >> 8) & 0xff)) +
                               std::abs(qBlue(a) - static_cast<int>(b & 0xff));
        if (difference < 24) ++same;
      }
    }
    const double share = static_cast<double>(same) / static_cast<double>(rendered.width() * rendered.height());
    why = "the screen shows another picture (" + std::to_string(share) + " alike)";
    return share >= 0.97;
  });
  if (!settled) return ::testing::AssertionFailure() << why;
  return ::testing::AssertionSuccess();
}

}  // namespace tavrel::testing

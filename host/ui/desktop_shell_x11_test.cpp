#include "host/ui/desktop_shell.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/thread_pool.h"
#include "host/ports/testing/neighbour_bench.h"
#include "host/services/host_login_item.h"
#include "host/session/client_session.h"
#include "host/session/host_session_service.h"
#include "host/services/host_updater.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/testing/shell_bench.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/http/sim/sim_https_poster.h"
#include "platform/keys/sim/sim_key_monitors.h"
#include "platform/notifications/sim/sim_user_notifications.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/user_defaults.h"
#include "platform/urlopen/settings_opener.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::letWindowsPaint;
using testing::hasLine;

std::filesystem::path suiteWatcherLog();


void savePicture(const std::vector<std::uint8_t>& png, const std::string& name) {
  ASSERT_FALSE(png.empty()) << name;
  ASSERT_TRUE(AtomicFile::write(std::filesystem::current_path() / name, png, 0644)) << name;
}

// One X server, one application and one session service with faked neighbours for the suite:
// the windows do not disturb each other, and Qt allows one application per process.
class DesktopShellTest : public ::testing::Test {
 protected:
  struct Suite : testing::ShellBench {
    std::optional<testing::PrivateSessionBus> bus;
    std::optional<testing::ReadyChild> watcher;
    std::filesystem::path watcherLog;
    std::shared_ptr<Executor> loginQueue;
    std::shared_ptr<HostLoginItem> loginItem;
    int labelAppeared = 0;
    int quits = 0;
    std::shared_ptr<SimHttpsPoster> feed = std::make_shared<SimHttpsPoster>();
    std::shared_ptr<HostUpdater> updater;
    Tracked<bool> reportPreparing{false};
    int reportsStarted = 0;
  };

 public:
  static inline Suite* suite = nullptr;

 protected:

  static void SetUpTestSuite() {
    suite = new Suite;
    suite->usePrivateFolders();
    // A session bus of the suite's own with a StatusNotifierWatcher on it, as a desktop's
    // panel runs: the tray item registers there.
    std::filesystem::create_directories(suite->folder.path() / "bus");
    if (auto bus = testing::PrivateSessionBus::start(suite->folder.path() / "bus")) {
      suite->bus.emplace(std::move(*bus));
      setenv("DBUS_SESSION_BUS_ADDRESS", suite->bus->address().c_str(), 1);
      suite->watcherLog = suite->folder.path() / "watcher.log";
      suite->watcher = testing::startAndAwaitReadyLine(
          // The system Python, which has the GObject bindings (python3-gi).
          {"/usr/bin/python3", (testing::sourceRoot() / "tests/support/status_notifier_watcher.py").string(),
           suite->watcherLog.string()},
          10.0);
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (suite->folder.path() / "no-bus").string()).c_str(), 1);
    }
    suite->start();
    if (!suite->shell) return;
    Executor& main = suite->shell->mainActor();
    detail::RunScope scope(&main);
    suite->loginQueue = suite->pool.makeQueue("quolm.tavrel.mac.loginitem");
    suite->loginItem = HostLoginItem::make({.mainActor = &main,
                                            .queue = suite->loginQueue.get(),
                                            .autostartFile = HostLoginItem::standardAutostartFile(),
                                            .command = "/usr/bin/tavrel-host",
                                            .userName = "someone",
                                            .autologinSources = {}});
    suite->updater = HostUpdater::make({.mainActor = &main,
                                        .defaults = suite->defaults.get(),
                                        .fetcher = suite->feed,
                                        .feedURL = "https://updates.example.test/release.json",
                                        .currentVersion = "1.0",
                                        .wallNow = [] { return Clock::system().wallNow(); },
                                        .log = {}});
    suite->updater->start();
    suite->shell->show(suite->session, suite->loginItem,
                       {.labelAppeared = [] { ++suite->labelAppeared; },
                        .quit = [] { ++suite->quits; },
                        .updater = suite->updater,
                        .reportProblem =
                            [] {
                              ++suite->reportsStarted;
                              suite->reportPreparing.set(true);
                            },
                        .reportIsPreparing = &suite->reportPreparing,
                        .buildDescription = "TavrelMac 1.0 (test)",
                        .version = "1.0"});
  }

  static void TearDownTestSuite() {
    if (suite->shell) {
      detail::RunScope scope(&suite->shell->mainActor());
      suite->loginItem.reset();
      suite->updater.reset();
    }
    suite->end();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    ASSERT_TRUE(suite->shell) << "the X server did not answer";
  }

  DesktopShell& shell() { return *suite->shell; }
  HostSessionService& session() { return *suite->session; }
  Executor& main() { return suite->shell->mainActor(); }
  QtWindowPresenter& presenter() { return static_cast<QtWindowPresenter&>(*suite->shell->presenter()); }
};

std::filesystem::path suiteWatcherLog() { return DesktopShellTest::suite->watcherLog; }

TEST_F(DesktopShellTest, LabelTaskRunsOnceTheTrayItemIsInPlace) {
  EXPECT_TRUE(testing::runQtUntil([] { return suite->labelAppeared == 1; }));
}

TEST_F(DesktopShellTest, TrayIconFollowsTheConnectionState) {
  detail::RunScope scope(&main());
  session().isRunning.set(true);
  session().connectionState.set(ConnectionState::failed("socket closed"));
  EXPECT_TRUE(testing::runQtUntil([&] { return shell().trayIcon() == "warning"; }));
  session().connectionState.set(ConnectionState::connectedTo("Ada"));
  EXPECT_TRUE(testing::runQtUntil([&] { return shell().trayIcon() == "badge"; }));
  // Connecting blinks: the plain symbol shows within a blink.
  session().connectionState.set(ConnectionState::connecting());
  EXPECT_TRUE(testing::runQtUntil([&] { return shell().trayIcon() == "plain"; }));
  EXPECT_TRUE(testing::runQtUntil([&] { return shell().trayIcon() == "badge"; }));
  session().connectionState.set(ConnectionState::advertising());
  EXPECT_TRUE(testing::runQtUntil([&] { return shell().trayIcon() == "plain"; }));
  EXPECT_EQ(shell().trayToolTip(), "Tavrel \u2014 " + session().statusHeadline());
  session().isRunning.set(false);
  session().connectionState.set(ConnectionState::disconnected());
  EXPECT_TRUE(testing::runQtUntil([&] { return shell().trayToolTip() == "Tavrel \u2014 not sharing"; }));
}

// The lines the watcher wrote about the item.
std::vector<std::string> watcherLines() {
  std::vector<std::string> lines;
  const auto bytes = AtomicFile::read(suiteWatcherLog());
  if (!bytes) return lines;
  std::string line;
  for (char c : *bytes) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  return lines;
}

// The counts of the watcher's last icon line: orange, opaque, green, light and dark pixels.
std::optional<std::array<int, 5>> lastIconCensus() {
  const auto lines = watcherLines();
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::array<int, 5> counts{};
    if (std::sscanf(line->c_str(), "icon %*d %*d accent=%*d orange=%d opaque=%d green=%d light=%d dark=%d", &counts[0],
                    &counts[1], &counts[2], &counts[3], &counts[4]) == 5) {
      return counts;
    }
  }
  return std::nullopt;
}

// The application's icon, with a green dot (badge) or an orange mark (warning); each one has
// light and dark parts, so that it stands out on a dark panel and on a light one alike.
bool lastIconIs(const std::string& which) {
  const auto counts = lastIconCensus();
  if (!counts) return false;
  const auto [orange, opaque, green, light, dark] = *counts;
  if (light < 100 || dark < 100) return false;
  if (which == "warning") return orange > 50 && green == 0;
  if (which == "badge") return green > 50 && orange == 0;
  return green == 0 && orange == 0 && opaque > 0;
}

TEST_F(DesktopShellTest, TrayItemRegistersWithTheWatcherAndShowsTheIconStates) {
  if (!suite->watcher) TAVREL_MISSING_PART() << "no StatusNotifierWatcher could be started (python3-gi)";
  detail::RunScope scope(&main());
  ASSERT_TRUE(testing::runQtUntil([] {
    const auto lines = watcherLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("registered "); });
  }));
  EXPECT_TRUE(shell().trayIsVisible());
  session().isRunning.set(true);
  session().connectionState.set(ConnectionState::failed("socket closed"));
  EXPECT_TRUE(testing::runQtUntil([] { return lastIconIs("warning"); })) << ::testing::PrintToString(watcherLines());
  session().connectionState.set(ConnectionState::connectedTo("Ada"));
  EXPECT_TRUE(testing::runQtUntil([] { return lastIconIs("badge"); })) << ::testing::PrintToString(watcherLines());
  session().connectionState.set(ConnectionState::advertising());
  EXPECT_TRUE(testing::runQtUntil([] { return lastIconIs("plain"); })) << ::testing::PrintToString(watcherLines());
  const std::string tip = "tooltip Tavrel \u2014 " + session().statusHeadline();
  EXPECT_TRUE(testing::runQtUntil([&] {
    const auto lines = watcherLines();
    return !lines.empty() && std::find(lines.begin(), lines.end(), tip) != lines.end();
  }));
  session().isRunning.set(false);
  session().connectionState.set(ConnectionState::disconnected());
}

TEST_F(DesktopShellTest, PanelListsAConnectedClient) {
  detail::RunScope scope(&main());
  auto id = suite->neighbours.lan->callbacks().allocateClientID();
  ASSERT_TRUE(id);
  suite->neighbours.lan->callbacks().onClientAdded(*id);
  // A LAN client reaches the session with its first message.
  suite->neighbours.lan->callbacks().onMessage(*id, msg::RequestKeyframe{}, false);
  ASSERT_TRUE(testing::runQtUntil([&] { return session().findClientSession(*id) != nullptr; }));
  // The session makes a client's pipeline once the client is cleared, as this one is taken to be.
  session().pipeline(*id);
  session().clientSession(*id).setDisplayName("Ada's <b>phone</b>");
  session().setPeerAuthorized(*id, true);
  session().refreshLiveSessions();
  ASSERT_TRUE(testing::runQtUntil([&] {
    const auto lines = shell().panelTexts();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("device=Ada's <b>phone</b> | ");
    });
  }));
  EXPECT_TRUE(hasLine(shell().panelTexts(), "dot=accent"));
  shell().togglePanel();
  ASSERT_TRUE(testing::runQtUntil([&] { return shell().panelIsVisible(); }));
  letWindowsPaint();
  savePicture(shell().panelPNG(), "tray_panel.png");
  shell().togglePanel();
  EXPECT_FALSE(shell().panelIsVisible());
}

TEST_F(DesktopShellTest, EachWindowOpensOncePerIdentifier) {
  detail::RunScope scope(&main());
  for (const std::string id : {"tavrel", "help", "about", "arrangeDisplays", "Settings"}) {
    presenter().openWindow(id);
    presenter().openWindow(id);
    EXPECT_EQ(presenter().madeCount(id), 1) << id;
    ASSERT_TRUE(testing::runQtUntil([&] { return presenter().isVisible(id); })) << id;
  }
  presenter().openSettings(HostWindowPresenter::SettingsTab::devices);
  EXPECT_EQ(presenter().madeCount("Settings"), 1);
  EXPECT_EQ(presenter().settingsTab(), "devices");
  presenter().openWindow("nonsense");
  EXPECT_EQ(presenter().madeCount("nonsense"), 0);
  letWindowsPaint();
  for (const std::string id : {"tavrel", "help", "about", "arrangeDisplays", "Settings"}) {
    savePicture(presenter().imagePNG(id), "window_" + id + ".png");
  }
}

TEST_F(DesktopShellTest, OpenAtLoginSwitchWritesAndRemovesTheAutostartEntry) {
  detail::RunScope scope(&main());
  const auto entry = HostLoginItem::standardAutostartFile();
  shell().pressPanel("setOpenAtLogin", true);
  EXPECT_TRUE(AtomicFile::read(entry).has_value());
  ASSERT_TRUE(testing::runQtUntil([&] { return hasLine(shell().panelTexts(), "openAtLogin=on"); }));
  shell().pressPanel("setOpenAtLogin", false);
  EXPECT_FALSE(AtomicFile::read(entry).has_value());
  EXPECT_TRUE(testing::runQtUntil([&] { return hasLine(shell().panelTexts(), "openAtLogin=off"); }));
}

TEST_F(DesktopShellTest, ReportAProblemRunsOneAtATimeAndIsRetitledWhilePreparing) {
  detail::RunScope scope(&main());
  ASSERT_TRUE(hasLine(shell().panelTexts(), "report=Report a Problem\u2026"));
  shell().pressPanel("reportProblem");
  shell().pressPanel("reportProblem");
  EXPECT_EQ(suite->reportsStarted, 1);
  ASSERT_TRUE(testing::runQtUntil([&] { return hasLine(shell().panelTexts(), "report=Preparing Report\u2026"); }));
  shell().togglePanel();
  ASSERT_TRUE(testing::runQtUntil([&] { return shell().panelIsVisible(); }));
  letWindowsPaint();
  savePicture(shell().panelPNG(), "tray_panel_preparing_report.png");
  shell().togglePanel();
  suite->reportPreparing.set(false);
  ASSERT_TRUE(testing::runQtUntil([&] { return hasLine(shell().panelTexts(), "report=Report a Problem\u2026"); }));
  shell().pressPanel("reportProblem");
  EXPECT_EQ(suite->reportsStarted, 2);
  suite->reportPreparing.set(false);
}

TEST_F(DesktopShellTest, UpdatesWaitsForTheCheckAndTellsWhatItFound) {
  detail::RunScope scope(&main());
  const auto before = suite->feed->requests().size();
  shell().pressPanel("checkForUpdates");
  ASSERT_TRUE(testing::runQtUntil([&] { return hasLine(shell().panelTexts(), "updates=waiting"); }));
  // A second press while the check runs asks nothing more.
  shell().pressPanel("checkForUpdates");
  ASSERT_EQ(suite->feed->requests().size(), before + 1);
  EXPECT_EQ(suite->feed->requests().back().method, HttpsPostRequest::Method::get);
  ASSERT_TRUE(suite->feed->answerNext({200, R"({"version": "1.2.0"})"}));
  const std::string found = "update=Tavrel 1.2.0 is available. Update it with your package manager.";
  ASSERT_TRUE(testing::runQtUntil([&] { return hasLine(shell().panelTexts(), found); }));
  EXPECT_TRUE(hasLine(shell().panelTexts(), "updates=enabled"));
  shell().togglePanel();
  ASSERT_TRUE(testing::runQtUntil([&] { return shell().panelIsVisible(); }));
  letWindowsPaint();
  savePicture(shell().panelPNG(), "tray_panel_update_found.png");
  shell().togglePanel();
}

TEST_F(DesktopShellTest, QuitCallsTheProgramsTermination) {
  detail::RunScope scope(&main());
  shell().pressPanel("quit");
  EXPECT_EQ(suite->quits, 1);
}

}  // namespace
}  // namespace tavrel

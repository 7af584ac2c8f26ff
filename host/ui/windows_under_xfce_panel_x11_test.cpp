// The tray item under a desktop panel that takes StatusNotifierItems (xfce4-panel's
// notification area, with openbox, on Xvfb and a private session bus), seen and used as a
// person does: the item is drawn in the panel, a click where it is drawn opens the host's panel
// window beside it, and its menu, opened with the other button, does what its entries say.
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "host/session/host_session_service.h"
#include "host/ui/desktop_shell.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/testing/shell_bench.h"
#include "tests/support/child_process.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/x11_desk.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::runQtUntil;
using testing::settleQt;

// How far apart two 0xRRGGBB colours are: the sum of their channels' differences.
int colourDistance(std::uint32_t a, std::uint32_t b) {
  int sum = 0;
  for (int shift : {0, 8, 16}) sum += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
  return sum;
}

class WindowsUnderXfcePanel : public ::testing::Test {
 protected:
  struct Suite : testing::ShellBench {
    std::optional<testing::PrivateSessionBus> bus;
    std::optional<testing::XfcePanel> desktopPanel;
    std::unique_ptr<testing::X11Desk> desk;
  };
  static inline Suite* suite = nullptr;

  static void SetUpTestSuite() {
    suite = new Suite;
    suite->usePrivateFolders();
    fs::create_directories(suite->folder.path() / "bus");
    auto bus = testing::PrivateSessionBus::start(suite->folder.path() / "bus");
    if (!bus) return;
    suite->bus.emplace(std::move(*bus));
    setenv("DBUS_SESSION_BUS_ADDRESS", suite->bus->address().c_str(), 1);
    // The panel runs before the application, as a desktop's does: the tray item registers
    // with the panel's watcher as it starts.
    suite->start({.width = 1280, .height = 800}, /*openbox=*/true, [](const std::string& display) {
      suite->desktopPanel =
          testing::startXfcePanel(display, suite->bus->environment(), suite->folder.path() / "config");
      return suite->desktopPanel.has_value();
    });
    if (!suite->shell) return;
    suite->desk = testing::X11Desk::open(suite->xvfb->displayName());
    detail::RunScope scope(&suite->shell->mainActor());
    suite->shell->show(suite->session, nullptr, {.buildDescription = "Tavrel 1.0 (test)", .version = "1.0"});
  }

  static void TearDownTestSuite() {
    if (suite) suite->end();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->bus) TAVREL_MISSING_PART() << "no session bus could be started (dbus-daemon)";
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    if (!suite->windowManager) TAVREL_MISSING_PART() << "openbox is not installed (scripts/install-deps)";
    if (!suite->desktopPanel) TAVREL_MISSING_PART() << "xfce4-panel did not start (scripts/install-deps)";
    ASSERT_TRUE(suite->shell && suite->desk);
    scope_.emplace(&suite->shell->mainActor());
    suite->session->isRunning.set(true);
  }
  void TearDown() override {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->isVisible()) window->close();
    }
    if (suite->shell && suite->shell->panelIsVisible()) suite->shell->togglePanel();
    settleQt();
    scope_.reset();
  }

  testing::X11Desk& desk() { return *suite->desk; }
  QtWindowPresenter& presenter() { return static_cast<QtWindowPresenter&>(*suite->shell->presenter()); }

  // Where the tray item is drawn: what differs, in the desktop's panel (which holds the
  // notification area alone), from the panel's own background.
  std::optional<testing::X11Desk::Rect> trayItem() {
    const auto dock = desk().dock();
    if (!dock) return std::nullopt;
    const auto pixels = desk().picture(*dock);
    if (pixels.empty()) return std::nullopt;
    const auto at = [&](int x, int y) {
      return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(dock->width) + static_cast<std::size_t>(x)];
    };
    const std::uint32_t background = at(dock->width - 2, dock->height / 2);
    int left = dock->width, right = -1, top = dock->height, bottom = -1;
    for (int y = 2; y < dock->height - 2; ++y) {
      for (int x = 0; x < dock->width; ++x) {
        if (colourDistance(at(x, y), background) <= 60) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right < 0) return std::nullopt;
    return testing::X11Desk::Rect{dock->x + left, dock->y + top, right - left + 1, bottom - top + 1};
  }

  // The items the desktop's watcher holds, as it answers on the bus.
  std::string registeredItems() {
    return testing::runCommand({"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                "--object-path", "/StatusNotifierWatcher", "--method",
                                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                "RegisteredStatusNotifierItems"},
                               {suite->bus->environment()})
        .output;
  }

  void saveScreen(const testing::X11Desk::Rect& area, const std::string& name) {
    const auto pixels = desk().picture(area);
    ASSERT_FALSE(pixels.empty()) << name;
    QImage image(area.width, area.height, QImage::Format_RGB32);
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        image.setPixel(x, y, 0xff000000u | pixels[static_cast<std::size_t>(y * area.width + x)]);
      }
    }
    EXPECT_TRUE(image.save(QString::fromStdString((fs::current_path() / (name + ".png")).string()))) << name;
  }

  QQuickWindow* panelWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->title() == "Tavrel" && window->isVisible()) return qobject_cast<QQuickWindow*>(window);
    }
    return nullptr;
  }

  // Waits for the item to be drawn in the desktop's panel; where it is.
  testing::X11Desk::Rect awaitTrayItem() {
    std::optional<testing::X11Desk::Rect> item;
    EXPECT_TRUE(runQtUntil([&] { return (item = trayItem()).has_value(); })) << "no tray item in the panel";
    return item.value_or(testing::X11Desk::Rect{});
  }

  std::optional<detail::RunScope> scope_;
};

TEST_F(WindowsUnderXfcePanel, TheItemIsInThePanelAndAClickWhereItIsDrawnOpensThePanelBesideIt) {
  // Registered as a StatusNotifierItem, not as an embedded icon.
  EXPECT_TRUE(runQtUntil([&] { return registeredItems().find("StatusNotifierItem") != std::string::npos; })) << registeredItems();
  const auto item = awaitTrayItem();
  ASSERT_GT(item.width, 8);
  const auto dock = desk().dock();
  ASSERT_TRUE(dock);
  EXPECT_LE(item.height, dock->height);
  saveScreen(*dock, "xfce_panel_tray_item");

  desk().click(item.x + item.width / 2, item.y + item.height / 2);
  ASSERT_TRUE(runQtUntil([] { return suite->shell->panelIsVisible(); }));
  QQuickWindow* panel = panelWindow();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(testing::drawnWhereItIs(desk(), *panel));
  // Below the desktop's panel, not over it, and beside the item.
  EXPECT_GE(panel->y(), dock->y + dock->height);
  EXPECT_LE(panel->y(), dock->y + dock->height + 40);
  EXPECT_LE(panel->x(), item.x + item.width / 2);
  EXPECT_GE(panel->x() + panel->width(), item.x + item.width / 2);
  saveScreen({0, 0, std::max(panel->x() + panel->width(), item.x + item.width) + 8, panel->y() + panel->height() + 8},
             "xfce_panel_open");
}

TEST_F(WindowsUnderXfcePanel, TheItemsMenuOpensWhereItIsDrawnAndItsEntriesWork) {
  const auto item = awaitTrayItem();
  desk().click(item.x + item.width / 2, item.y + item.height / 2, 3);
  std::optional<testing::X11Desk::Rect> menu;
  ASSERT_TRUE(runQtUntil([&] { return (menu = desk().shownMenu()).has_value() && menu->height > 40; }))
      << "no menu opened";
  // The menu's entries, top to bottom, as drawn: bands of rows that differ from the menu's
  // background, a separator's thin band left out.
  std::vector<std::pair<int, int>> entries;
  ASSERT_TRUE(runQtUntil([&] {
    menu = desk().shownMenu();
    if (!menu) return false;
    const auto pixels = desk().picture(*menu);
    if (pixels.empty()) return false;
    const std::uint32_t background = pixels[static_cast<std::size_t>(menu->height / 2 * menu->width + 4)];
    entries.clear();
    int start = -1;
    for (int y = 3; y <= menu->height - 3; ++y) {
      // The last row is left blank, so that it ends a band still open.
      bool marked = false;
      for (int x = 6; y < menu->height - 3 && x < menu->width - 6 && !marked; ++x) {
        marked = colourDistance(pixels[static_cast<std::size_t>(y * menu->width + x)], background) > 90;
      }
      if (marked && start < 0) start = y;
      if (!marked && start >= 0) {
        if (y - start >= 5) entries.emplace_back(start, y);
        start = -1;
      }
    }
    // "Show Tavrel", "Add a Device…", "Quit".
    return entries.size() == 3;
  })) << entries.size() << " entries drawn";
  saveScreen(*menu, "xfce_panel_tray_menu");

  // "Add a Device…", clicked where it is drawn, opens Add a Device and arms pairing.
  desk().click(menu->x + menu->width / 2, menu->y + (entries[1].first + entries[1].second) / 2);
  EXPECT_TRUE(runQtUntil([&] { return presenter().isVisible("tavrel"); }));
  EXPECT_TRUE(runQtUntil([] { return suite->session->pairingEnrollmentActive.get(); }));
  suite->session->closePairingWindow();
}

}  // namespace
}  // namespace tavrel

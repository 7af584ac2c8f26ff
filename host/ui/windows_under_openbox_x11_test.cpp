// Every window of the program under a real window manager (openbox on Xvfb, a 1080-px
// screen), driven by what is drawn: once the window manager has settled a window, the screen
// must show there exactly what the window renders, and a click through the X server at a
// control's drawn place must do that control's job. Each window and pane is pictured, light and
// dark; the keyboard closes what it opens and reaches every control of a page.
#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "host/services/host_issue_report.h"
#include "host/session/client_session.h"
#include "host/session/host_session_service.h"
#include "host/ui/design_kit.h"
#include "host/ui/desktop_shell.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/testing/shell_bench.h"
#include "platform/mail/sim/sim_mail_composer.h"
#include "platform/reveal/sim/sim_file_revealer.h"
#include "platform/storage/atomic_file.h"
#include "platform/urlopen/sim/sim_url_opener.h"
#include "tests/support/x11_desk.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::findItem;
using testing::letWindowsPaint;
using testing::runQtUntil;
using testing::settleQt;

constexpr const char* kSettingsTitle = "Tavrel Settings";

class WindowsUnderOpenbox : public ::testing::Test {
 protected:
  struct Suite : testing::ShellBench {
    std::unique_ptr<testing::X11Desk> desk;
    std::shared_ptr<SimMailComposer> composer = std::make_shared<SimMailComposer>();
    std::shared_ptr<SimUrlOpener> opener = std::make_shared<SimUrlOpener>();
    std::shared_ptr<SimFileRevealer> revealer = std::make_shared<SimFileRevealer>();
    int clears = 0;
    int exports = 0;
    int reportsStarted = 0;
    int reportsShown = 0;
    Tracked<bool> reportPreparing{false};
    Tracked<std::optional<HostIssueReport::Notice>> reportNotice;
  };
  static inline Suite* suite = nullptr;

  static void SetUpTestSuite() {
    suite = new Suite;
    suite->usePrivateFolders();
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (suite->folder.path() / "no-bus").string()).c_str(), 1);
    suite->start({.width = 1920, .height = 1080}, /*openbox=*/true);
    if (!suite->shell) return;
    suite->desk = testing::X11Desk::open(suite->xvfb->displayName());
    Executor& main = suite->shell->mainActor();
    detail::RunScope scope(&main);
    const fs::path log = suite->folder.path() / "run.log";
    (void)AtomicFile::write(log, std::vector<std::uint8_t>(2048, 'x'), 0644);
    DesignKit::Services support;
    support.mainActor = &main;
    support.background = &main;
    support.mail.address = "support@tavrel.example";
    support.mail.composer = suite->composer;
    support.mail.urlOpener = suite->opener;
    support.logs.sessionMarker = [] { return 800'000'000.0; };
    support.logs.exportRun = [log](std::string_view, std::string_view) {
      ++suite->exports;
      return std::expected<fs::path, DiagnosticsLogExporter::ExportError>(log);
    };
    support.logs.prepare = [](const std::vector<TavrelSupport::File>& files) {
      std::vector<fs::path> out;
      for (const auto& file : files) out.push_back(file.url);
      return out;
    };
    support.logs.now = [] { return 800'000'100.0; };
    support.exportLog = support.logs.exportRun;
    support.clearLog = [] { ++suite->clears; };
    support.revealer = suite->revealer;
    suite->shell->show(suite->session, nullptr,
                       {.reportProblem = [] { ++suite->reportsStarted; },
                        .reportIsPreparing = &suite->reportPreparing,
                        .reportNotice = &suite->reportNotice,
                        .showReportInFolder = [] { ++suite->reportsShown; },
                        .support = std::move(support),
                        .buildDescription = "TavrelMac 1.0 (test)",
                        .version = "1.0"});
  }

  static void TearDownTestSuite() {
    if (suite) suite->end();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) GTEST_SKIP() << "Xvfb is not available";
    if (!suite->windowManager) {
      if (std::getenv("CI")) FAIL() << "openbox is not installed (scripts/install-deps)";
      GTEST_SKIP() << "openbox is not installed";
    }
    ASSERT_TRUE(suite->shell && suite->desk);
    scope_.emplace(&main());
    suite->neighbours.permissions->screenRecording = true;
    suite->neighbours.permissions->accessibility = true;
    session().isRunning.set(true);
    suite->shell->setColorScheme("light");
  }
  void TearDown() override {
    desk().point(0, 0);
    for (const HostClientID client : clients_) suite->neighbours.lan->callbacks().onClientRemoved(client);
    clients_.clear();
    session().trustedPhones().removeAll();
    session().refreshLiveSessions();
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->isVisible()) window->close();
    }
    if (suite->shell && suite->shell->panelIsVisible()) suite->shell->togglePanel();
    settleQt();
    scope_.reset();
  }

  Executor& main() { return suite->shell->mainActor(); }
  HostSessionService& session() { return *suite->session; }
  QtWindowPresenter& presenter() { return static_cast<QtWindowPresenter&>(*suite->shell->presenter()); }
  testing::X11Desk& desk() { return *suite->desk; }

  static QQuickWindow* shown(const QString& objectName) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->isVisible() && (window->objectName() == objectName || window->title() == objectName)) {
        return qobject_cast<QQuickWindow*>(window);
      }
    }
    return nullptr;
  }
  QQuickWindow& open(const std::string& windowID) {
    presenter().openWindow(windowID);
    EXPECT_TRUE(runQtUntil([&] { return shown(QString::fromStdString(windowID)) != nullptr; })) << windowID;
    return *shown(QString::fromStdString(windowID));
  }

  ::testing::AssertionResult drawnWhereItIs(QQuickWindow& window) { return testing::drawnWhereItIs(desk(), window); }

  // Scrolls the item's page until it is in view, then clicks its middle through the X server;
  // first, unless the caller has just seen it, checks that the window is drawn where it is.
  void click(QQuickWindow& window, QQuickItem* target, const std::string& name, bool checkDrawn = true) {
    ASSERT_NE(target, nullptr) << name;
    for (QQuickItem* up = target->parentItem(); up; up = up->parentItem()) {
      if (!up->property("contentY").isValid() || !up->property("contentHeight").isValid()) continue;
      auto* content = up->property("contentItem").value<QQuickItem*>();
      if (!content) continue;
      const double top = target->mapToItem(content, QPointF(0, 0)).y();
      const double most = std::max(0.0, up->property("contentHeight").toDouble() - up->height());
      up->setProperty("contentY", std::clamp(top - up->height() / 2, 0.0, most));
      break;
    }
    ASSERT_TRUE(target->isVisible()) << name;
    if (checkDrawn) {
      ASSERT_TRUE(drawnWhereItIs(window)) << name;
    }
    const QPointF middle = target->mapToGlobal(QPointF(target->width() / 2, target->height() / 2));
    desk().click(static_cast<int>(middle.x()), static_cast<int>(middle.y()));
    settleQt();
    letWindowsPaint();
  }
  void click(QQuickWindow& window, const char* name) { click(window, findItem(window.contentItem(), name), name); }

  void key(unsigned long keysym, bool shift = false) {
    desk().key(keysym, shift);
    settleQt();
  }

  // Light, then dark: the picture of each, named after the window or pane.
  void picture(QQuickWindow& window, const std::string& name) {
    for (const char* scheme : {"light", "dark"}) {
      suite->shell->setColorScheme(scheme);
      letWindowsPaint();
      const QImage image = window.grabWindow();
      ASSERT_FALSE(image.isNull()) << name;
      EXPECT_TRUE(image.save(QString::fromStdString((fs::current_path() / (name + "_" + scheme + ".png")).string())))
          << name;
    }
    suite->shell->setColorScheme("light");
    letWindowsPaint();
  }

  // A device trusted as `name`, connected over the LAN as a client that calls itself otherwise
  // (as the command-line client does), admitted and cleared.
  void connectDevice(const std::string& endpoint, const std::string& name) {
    session().trustedPhones().allow(endpoint, name, ClientDeviceKind::iPad);
    auto& lan = suite->neighbours.lan->callbacks();
    const auto id = lan.allocateClientID();
    ASSERT_TRUE(id);
    clients_.push_back(*id);
    lan.onClientAdded(*id);
    // A LAN client reaches the session with its first message.
    lan.onMessage(*id, msg::RequestKeyframe{}, false);
    ASSERT_TRUE(runQtUntil([&] { return session().findClientSession(*id) != nullptr; }));
    session().pipeline(*id);
    session().clientSession(*id).setDisplayName("tavrel-client");
    session().clientSession(*id).setPhoneEndpointID(endpoint);
    session().setPeerAuthorized(*id, true);
    session().refreshLiveSessions();
  }

  QQuickWindow* panelWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->title() == "Tavrel" && window->isVisible()) return qobject_cast<QQuickWindow*>(window);
    }
    return nullptr;
  }

  // Where `item` is drawn in its window.
  static QRectF drawnRect(const QQuickItem* item) {
    return QRectF(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
  }
  // Whether `item` is drawn whole inside `window`.
  static ::testing::AssertionResult insideWindow(const QQuickWindow& window, const QQuickItem* item) {
    const QRectF drawn = drawnRect(item);
    if (QRectF(0, 0, window.width(), window.height()).contains(drawn)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "drawn at " << drawn.x() << "," << drawn.y() << " " << drawn.width() << "x"
                                         << drawn.height() << " in a window of " << window.width() << "x"
                                         << window.height();
  }

  // A device's name element: its whole name, or an elided one whose tooltip, where the pointer
  // rests on it, shows the whole name inside the window.
  void expectNameShown(QQuickWindow& window, QQuickItem* name, const std::string& whole, bool fits,
                       const std::string& where) {
    ASSERT_NE(name, nullptr) << where;
    EXPECT_EQ(name->property("text").toString().toStdString(), whole) << where;
    EXPECT_EQ(name->property("truncated").toBool(), !fits) << where;
    EXPECT_TRUE(insideWindow(window, name)) << where;
    if (fits) return;
    ASSERT_TRUE(drawnWhereItIs(window)) << where;
    const QPointF middle = name->mapToGlobal(QPointF(name->width() / 2, name->height() / 2));
    desk().point(static_cast<int>(middle.x()), static_cast<int>(middle.y()));
    ASSERT_TRUE(runQtUntil([&] { return name->property("tipShown").toBool(); })) << where;
    EXPECT_EQ(name->property("tipText").toString().toStdString(), whole) << where;
    auto* tip = name->findChild<QObject*>("deviceNameTip");
    ASSERT_NE(tip, nullptr) << where;
    auto* background = tip->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr) << where;
    settleQt();
    EXPECT_TRUE(insideWindow(window, background)) << where << "'s tooltip";
  }

  std::vector<HostClientID> clients_;
  std::optional<detail::RunScope> scope_;
};

std::vector<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found;
  if (root->objectName() == name) found.push_back(root);
  for (QQuickItem* child : root->childItems()) {
    const auto more = itemsNamed(child, name);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

// The controls the keyboard should reach: shown, enabled, taking focus by Tab.
void tabStops(QQuickItem* root, std::vector<QQuickItem*>& stops) {
  if (!root->isVisible() || !root->isEnabled()) return;
  if (root->activeFocusOnTab()) stops.push_back(root);
  for (QQuickItem* child : root->childItems()) tabStops(child, stops);
}

std::string accessibleName(QQuickItem* item) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
  return face ? face->text(QAccessible::Name).toStdString() : std::string();
}

TEST_F(WindowsUnderOpenbox, EachSettingsTabIsDrawnWhereItTakesClicksAndItsControlsWork) {
  QQuickWindow& window = open(QtWindowPresenter::kSettingsID);
  // Whole on a 1080-px screen, with its title bar.
  ASSERT_TRUE(drawnWhereItIs(window));
  const auto placed = desk().geometry(window.winId());
  ASSERT_TRUE(placed);
  EXPECT_GE(placed->y, 0);
  EXPECT_LE(placed->y + placed->height, 1080);

  // Each tab is clicked where it is drawn; the window keeps its size and draws where it is.
  const struct {
    const char* tab;
    const char* file;
  } tabs[] = {{"generalTab", "SettingsGeneralTab.qml"},           {"devicesTab", "SettingsDevicesTab.qml"},
              {"soundAndCameraTab", "SettingsSoundAndCameraTab.qml"}, {"notificationsTab", "SettingsNotificationsTab.qml"},
              {"privacyTab", "SettingsPrivacyTab.qml"},           {"diagnosticsTab", "SettingsDiagnosticsTab.qml"}};
  for (const auto& tab : tabs) {
    click(window, tab.tab);
    ASSERT_TRUE(runQtUntil([&] {
      return findItem(window.contentItem(), "page")->property("source").toString() == tab.file;
    })) << tab.tab;
    EXPECT_TRUE(drawnWhereItIs(window)) << tab.tab;
    picture(window, std::string("openbox_settings_") + tab.tab);
  }

  // A control of each page, clicked where it is drawn, does its job.
  presenter().openSettings(HostWindowPresenter::SettingsTab::general);
  ASSERT_TRUE(runQtUntil([&] { return findItem(window.contentItem(), "hideScreenSwitch") != nullptr; }));
  click(window, "hideScreenSwitch");
  EXPECT_TRUE(session().isCurtainEnabled.get());
  click(window, "hideScreenSwitch");
  EXPECT_FALSE(session().isCurtainEnabled.get());

  presenter().openSettings(HostWindowPresenter::SettingsTab::notifications);
  ASSERT_TRUE(runQtUntil([&] { return findItem(window.contentItem(), "notifyOnConnectSwitch") != nullptr; }));
  click(window, "notifyOnConnectSwitch");
  EXPECT_TRUE(session().notifyOnConnect().get());
  session().setNotifyOnConnect(false);

  presenter().openSettings(HostWindowPresenter::SettingsTab::devices);
  ASSERT_TRUE(runQtUntil([&] { return findItem(window.contentItem(), "addDeviceEmptyButton") != nullptr; }));
  click(window, "addDeviceEmptyButton");
  EXPECT_TRUE(runQtUntil([&] { return presenter().isVisible("tavrel"); }));
  EXPECT_TRUE(session().pairingEnrollmentActive.get());
  shown("tavrel")->close();
  session().closePairingWindow();
  window.requestActivate();

  presenter().openSettings(HostWindowPresenter::SettingsTab::diagnostics);
  ASSERT_TRUE(runQtUntil([&] { return findItem(window.contentItem(), "overlaySwitch") != nullptr; }));
  click(window, "overlaySwitch");
  EXPECT_TRUE(session().isOverlayEnabled.get());
  session().setOverlayEnabled(false);
}

// The Diagnostics tab's support and log controls reach their services in the program: the mail
// program, the export and its size, the file manager, the clearing of the log.
TEST_F(WindowsUnderOpenbox, DiagnosticsControlsReachTheirServices) {
  presenter().openSettings(HostWindowPresenter::SettingsTab::diagnostics);
  QQuickWindow& window = *shown(kSettingsTitle);
  ASSERT_TRUE(runQtUntil([&] { return findItem(window.contentItem(), "compactClear") != nullptr; }));
  // The log's size is read from its export, not left calculating.
  EXPECT_TRUE(runQtUntil([&] {
    return findItem(window.contentItem(), "compactSize")->property("text").toString() != "Calculating\u2026";
  }));
  EXPECT_GT(suite->exports, 0);

  const auto contacts = itemsNamed(window.contentItem(), "contactButton");
  ASSERT_EQ(contacts.size(), 2u);
  click(window, contacts[0], "Report a Problem…");
  ASSERT_TRUE(runQtUntil([&] { return suite->composer->composed().size() == 1; }));
  EXPECT_FALSE(suite->composer->composed()[0].attachments.empty());
  click(window, contacts[1], "Suggest a Feature…");
  ASSERT_TRUE(runQtUntil([&] { return suite->composer->composed().size() == 2; }));
  EXPECT_TRUE(suite->composer->composed()[1].attachments.empty());

  click(window, "compactShare");
  EXPECT_TRUE(runQtUntil([&] { return suite->revealer->revealed().size() == 1; }));
  click(window, "compactClear");
  EXPECT_EQ(suite->clears, 1);
}

// Open Settings buttons that find no program say so in the window, in one line, with the way
// out; Keep Active that nothing can hold does not claim to hold.
TEST_F(WindowsUnderOpenbox, FailuresAreSaidInTheWindow) {
  presenter().openSettings(HostWindowPresenter::SettingsTab::notifications);
  QQuickWindow& window = *shown(kSettingsTitle);
  session().setNotifyOnConnect(true);
  // The desktop's answer to the switch's request comes first; then it refuses.
  settleQt();
  letWindowsPaint();
  ASSERT_TRUE(runQtUntil([&] {
    session().notificationSettingsLoaded(HostSessionService::NotificationAuthorization::denied);
    settleQt();
    auto* button = findItem(window.contentItem(), "openNotificationSettings");
    return button && button->isVisible();
  }));
  suite->settings.available = false;
  click(window, "openNotificationSettings");
  EXPECT_TRUE(runQtUntil([&] { return findItem(window.contentItem(), "failureLine")->isVisible(); }));
  picture(window, "openbox_settings_failure");
  click(window, "dismissFailure");
  EXPECT_FALSE(findItem(window.contentItem(), "failureLine")->isVisible());
  suite->settings.available = true;
  session().setNotifyOnConnect(false);
  session().notificationSettingsLoaded(HostSessionService::NotificationAuthorization::authorized);
}

TEST_F(WindowsUnderOpenbox, ThePanelIsNoTaskTakesClicksAndSaysWhereAReportWent) {
  suite->shell->togglePanel();
  ASSERT_TRUE(runQtUntil([] { return suite->shell->panelIsVisible(); }));
  QQuickWindow* panel = panelWindow();
  ASSERT_NE(panel, nullptr);
  // The window manager leaves it alone: no task in a taskbar, no frame, where it was put.
  EXPECT_TRUE(desk().bypassesWindowManager(panel->winId()));
  EXPECT_FALSE(desk().listedByWindowManager(panel->winId()));
  ASSERT_TRUE(drawnWhereItIs(*panel));
  picture(*panel, "openbox_panel");

  click(*panel, "reportProblem");
  EXPECT_EQ(suite->reportsStarted, 1);
  suite->reportNotice.set(HostIssueReport::Notice{
      "No mail program opened. The report is in /tmp/report \u2014 send it to support@tavrel.example.", "/tmp/report"});
  ASSERT_TRUE(runQtUntil([&] { return findItem(panel->contentItem(), "showReport")->isVisible(); }));
  picture(*panel, "openbox_panel_report_notice");
  click(*panel, "showReport");
  EXPECT_EQ(suite->reportsShown, 1);
  suite->reportNotice.set(std::nullopt);

  // Escape closes it.
  panel->requestActivate();
  ASSERT_TRUE(runQtUntil([&] { return panel->isActive(); }));
  key(XK_Escape);
  EXPECT_TRUE(runQtUntil([] { return !suite->shell->panelIsVisible(); }));
}

// A device has one name in the panel and in Settings, the one it was added under rather than
// the one its client gives itself: whole where it fits, and where it does not, elided with the
// whole name in a tooltip, inside the window, where the pointer rests on it.
TEST_F(WindowsUnderOpenbox, ADeviceHasOneNameWholeWhereItFitsElsewhereInATooltip) {
  const std::string shortID(64, 'a');
  const std::string longID(64, 'b');
  const std::string shortName = "Ada\u2019s phone";
  const std::string longName =
      "Bo\u2019s tablet from the study upstairs, the one with the blue case and the cracked corner that "
      "the whole family shares on weekends";
  connectDevice(shortID, shortName);
  connectDevice(longID, longName);

  suite->shell->togglePanel();
  ASSERT_TRUE(runQtUntil([] { return suite->shell->panelIsVisible(); }));
  QQuickWindow* panel = panelWindow();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(runQtUntil([&] { return itemsNamed(panel->contentItem(), "deviceName").size() == 2; }));
  ASSERT_TRUE(drawnWhereItIs(*panel));
  // Each card by the name it shows: the names the devices were added under.
  std::map<std::string, QQuickItem*> names;
  for (QQuickItem* name : itemsNamed(panel->contentItem(), "deviceName")) {
    names[name->property("text").toString().toStdString()] = name;
  }
  ASSERT_TRUE(names.contains(shortName) && names.contains(longName))
      << names.begin()->first << " / " << names.rbegin()->first;
  const auto statuses = itemsNamed(panel->contentItem(), "deviceStatus");
  ASSERT_EQ(statuses.size(), 2u);
  for (QQuickItem* status : statuses) {
    EXPECT_FALSE(status->property("truncated").toBool()) << status->property("text").toString().toStdString();
    EXPECT_TRUE(insideWindow(*panel, status));
  }
  expectNameShown(*panel, names[shortName], shortName, /*fits=*/true, "the panel's first card");
  picture(*panel, "openbox_panel_devices");
  expectNameShown(*panel, names[longName], longName, /*fits=*/false, "the panel's second card");
  picture(*panel, "openbox_panel_device_name_tooltip");
  desk().point(0, 0);
  suite->shell->togglePanel();

  presenter().openSettings(HostWindowPresenter::SettingsTab::devices);
  QQuickWindow& settings = *shown(kSettingsTitle);
  const QString longRow = QString::fromStdString("name-" + longID);
  ASSERT_TRUE(runQtUntil([&] { return findItem(settings.contentItem(), longRow) != nullptr; }));
  ASSERT_TRUE(drawnWhereItIs(settings));
  expectNameShown(settings, findItem(settings.contentItem(), QString::fromStdString("name-" + shortID)), shortName,
                  /*fits=*/true, "Settings' first row");
  expectNameShown(settings, findItem(settings.contentItem(), longRow), longName, /*fits=*/false,
                  "Settings' second row");
  picture(settings, "openbox_settings_device_name_tooltip");
  desk().point(0, 0);
  // The details sheet names it the same, inside the sheet.
  click(settings, findItem(settings.contentItem(), QString::fromStdString("chevron-" + longID)), "details");
  QQuickItem* sheetName = findItem(settings.contentItem(), "detailsName");
  ASSERT_TRUE(runQtUntil([&] { return sheetName && sheetName->isVisible() && sheetName->width() > 0; }));
  EXPECT_EQ(sheetName->property("text").toString().toStdString(), longName);
  EXPECT_TRUE(sheetName->property("truncated").toBool());
  QQuickItem* card = findItem(settings.contentItem(), "detailsCard");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(drawnRect(card).contains(drawnRect(sheetName)))
      << "the name runs to " << drawnRect(sheetName).right() << ", the sheet to " << drawnRect(card).right();
  picture(settings, "openbox_settings_device_details");
  click(settings, "detailsDoneButton");
}

// Every info popover of a page opens whole inside the window, however near its edge the button
// sits, and closes with Escape.
TEST_F(WindowsUnderOpenbox, InfoPopoversOpenInsideTheWindow) {
  for (const auto tab : {HostWindowPresenter::SettingsTab::general, HostWindowPresenter::SettingsTab::privacy,
                         HostWindowPresenter::SettingsTab::diagnostics}) {
    presenter().openSettings(tab);
    QQuickWindow& window = *shown(kSettingsTitle);
    window.requestActivate();
    ASSERT_TRUE(runQtUntil([&] { return window.isActive(); }));
    settleQt();
    letWindowsPaint();
    std::vector<QQuickItem*> buttons;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->findChild<QObject*>("infoPopover", Qt::FindDirectChildrenOnly)) buttons.push_back(item);
      for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(window.contentItem());
    ASSERT_FALSE(buttons.empty()) << QtWindowPresenter::tabName(tab);
    // Once the page is seen drawn where it is, each popover that closes leaves it so.
    ASSERT_TRUE(drawnWhereItIs(window)) << QtWindowPresenter::tabName(tab);
    for (QQuickItem* button : buttons) {
      const std::string name = QtWindowPresenter::tabName(tab) + " " + accessibleName(button);
      click(window, button, name, /*checkDrawn=*/false);
      ASSERT_TRUE(runQtUntil([&] { return button->property("isShown").toBool(); })) << name;
      auto* popover = button->findChild<QObject*>("infoPopover", Qt::FindDirectChildrenOnly);
      auto* background = popover->property("background").value<QQuickItem*>();
      ASSERT_NE(background, nullptr) << name;
      ASSERT_TRUE(runQtUntil([&] { return popover->property("opened").toBool(); })) << name;
      EXPECT_TRUE(insideWindow(window, background)) << name;
      key(XK_Escape);
      ASSERT_TRUE(runQtUntil([&] { return !button->property("isShown").toBool(); })) << name;
    }
  }
}

TEST_F(WindowsUnderOpenbox, TheOtherWindowsAreDrawnWhereTheyTakeClicks) {
  QQuickWindow& addDevice = open("tavrel");
  ASSERT_TRUE(drawnWhereItIs(addDevice));
  picture(addDevice, "openbox_add_device_ready");
  click(addDevice, "showCodeButton");
  EXPECT_TRUE(runQtUntil([&] { return session().pairingEnrollmentActive.get(); }));
  EXPECT_TRUE(drawnWhereItIs(addDevice));
  picture(addDevice, "openbox_add_device_code");
  click(addDevice, "stopButton");
  EXPECT_TRUE(runQtUntil([&] { return !session().pairingEnrollmentActive.get(); }));
  session().isRunning.set(false);
  settleQt();
  EXPECT_TRUE(drawnWhereItIs(addDevice));
  picture(addDevice, "openbox_add_device_starting");
  session().isRunning.set(true);
  suite->neighbours.permissions->screenRecording = false;
  ASSERT_TRUE(suite->shell->setupWindows().press("recheck"));
  EXPECT_TRUE(runQtUntil([&] { return findItem(addDevice.contentItem(), "setupPane")->isVisible(); }));
  EXPECT_TRUE(drawnWhereItIs(addDevice));
  picture(addDevice, "openbox_add_device_setup");
  // Check Again, clicked where it is drawn, reads the permissions again.
  suite->neighbours.permissions->screenRecording = true;
  click(addDevice, "checkAgainButton");
  EXPECT_TRUE(runQtUntil([&] { return findItem(addDevice.contentItem(), "readyPane")->isVisible(); }));
  addDevice.close();

  QQuickWindow& help = open("help");
  ASSERT_TRUE(drawnWhereItIs(help));
  click(help, "topic-atThisMac");
  EXPECT_EQ(help.property("topic").toString(), "atThisMac");
  picture(help, "openbox_help");

  QQuickWindow& about = open("about");
  ASSERT_TRUE(drawnWhereItIs(about));
  picture(about, "openbox_about");
  about.requestActivate();
  ASSERT_TRUE(runQtUntil([&] { return about.isActive(); }));
  key(XK_Escape);
  EXPECT_TRUE(runQtUntil([&] { return !about.isVisible(); }));
}

// Escape puts away what it opened (the destructive confirmation first); Tab reaches every
// control of a page, each with a name a screen reader can say.
TEST_F(WindowsUnderOpenbox, TheKeyboardClosesWhatItOpensAndReachesEveryControl) {
  presenter().openSettings(HostWindowPresenter::SettingsTab::privacy);
  QQuickWindow& window = *shown(kSettingsTitle);
  window.requestActivate();
  ASSERT_TRUE(runQtUntil([&] { return window.isActive() && findItem(window.contentItem(), "resetIdentityButton"); }));
  click(window, "resetIdentityButton");
  QQuickItem* confirmation = findItem(window.contentItem(), "resetConfirmation");
  ASSERT_TRUE(runQtUntil([&] { return confirmation->isVisible(); }));
  picture(window, "openbox_settings_reset_identity");
  key(XK_Escape);
  EXPECT_TRUE(runQtUntil([&] { return !confirmation->isVisible(); }));

  // An info popover opens with a click and closes with Escape.
  click(window, "info-resetIdentity");
  QQuickItem* info = findItem(window.contentItem(), "info-resetIdentity");
  ASSERT_TRUE(runQtUntil([&] { return info->property("isShown").toBool(); }));
  picture(window, "openbox_settings_info_popover");
  key(XK_Escape);
  EXPECT_TRUE(runQtUntil([&] { return !info->property("isShown").toBool(); }));

  for (const auto tab : {HostWindowPresenter::SettingsTab::general, HostWindowPresenter::SettingsTab::privacy,
                         HostWindowPresenter::SettingsTab::diagnostics}) {
    presenter().openSettings(tab);
    settleQt();
    letWindowsPaint();
    std::vector<QQuickItem*> stops;
    tabStops(window.contentItem(), stops);
    ASSERT_GT(stops.size(), 6u);
    std::set<QQuickItem*> reached;
    for (std::size_t press = 0; press < stops.size() * 2 + 4; ++press) {
      // The keys go where the window manager puts the focus: to this window, once it has it.
      if (!window.isActive()) {
        window.requestActivate();
        ASSERT_TRUE(runQtUntil([&] { return window.isActive(); }));
      }
      // Each press moves the focus: read it once it has moved, so that no stop goes unseen
      // behind a press the server delivered late.
      QQuickItem* const before = window.activeFocusItem();
      key(XK_Tab);
      ASSERT_TRUE(runQtUntil([&] { return window.activeFocusItem() != before; }))
          << QtWindowPresenter::tabName(tab) << ": Tab leaves the focus on " << (before ? accessibleName(before) : "nothing");
      if (QQuickItem* focus = window.activeFocusItem()) reached.insert(focus);
    }
    for (QQuickItem* stop : stops) {
      EXPECT_TRUE(reached.contains(stop)) << QtWindowPresenter::tabName(tab) << ": Tab never reaches "
                                          << stop->objectName().toStdString() << " " << accessibleName(stop);
      EXPECT_FALSE(accessibleName(stop).empty())
          << QtWindowPresenter::tabName(tab) << ": " << stop->objectName().toStdString() << " has no name";
    }
  }
}

}  // namespace
}  // namespace tavrel

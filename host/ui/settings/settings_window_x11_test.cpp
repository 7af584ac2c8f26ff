// The Settings window on a real X server over the session service with faked neighbours: its six
// tabs follow the shared navigation both ways, and each control of the General and
// Notifications pages changes its setting through the owning service, so that a new service
// over the same storage folder starts with it.
#include "host/ui/settings/settings_pages.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host/services/host_login_item.h"
#include "host/session/host_session_service.h"
#include "host/ui/desktop_shell.h"
#include "host/services/host_updater.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/settings/general_settings_model.h"
#include "host/ui/settings/notifications_settings_model.h"
#include "host/ui/testing/shell_bench.h"
#include "platform/storage/atomic_file.h"
#include "tests/support/missing_part.h"

namespace tavrel {
namespace {

using testing::settleQt;
using testing::letWindowsPaint;
using testing::hasLine;

namespace fs = std::filesystem;
using testing::clickItem;
using testing::findItem;
using testing::runQtUntil;
using testing::windowTitled;

constexpr const char* kTitle = "Tavrel Settings";

class SettingsWindowX11 : public ::testing::Test {
 protected:
  using Suite = testing::ShellBench;
  static inline Suite* suite = nullptr;
  static inline std::shared_ptr<HostLoginItem> loginItem;
  static inline std::shared_ptr<HostUpdater> updater;
  static inline std::unique_ptr<SerialExecutor> loginQueue;

  static HostLoginItem::Environment loginEnvironment(Executor& main) {
    return {.mainActor = &main,
            .queue = loginQueue.get(),
            .autostartFile = suite->folder.path() / "autostart" / "tavrel-host.desktop",
            .command = "tavrel-host",
            .userName = "ada",
            .autologinSources = {}};
  }
  static HostUpdater::Environment updaterEnvironment(Executor& main, UserDefaults& defaults) {
    return {.mainActor = &main, .defaults = &defaults, .currentVersion = "1.4 (212)", .wallNow = [] { return 8e8; }};
  }

  static void SetUpTestSuite() {
    suite = new Suite;
    suite->usePrivateFolders();
    suite->start();
    if (!suite->shell) return;
    Executor& main = suite->shell->mainActor();
    detail::RunScope scope(&main);
    loginQueue = suite->pool.makeQueue("quolm.tavrel.mac.loginitem");
    loginItem = HostLoginItem::make(loginEnvironment(main));
    updater = HostUpdater::make(updaterEnvironment(main, *suite->defaults));
    SettingsPages::Hooks settings;
    settings.hasInternalBattery = [] { return true; };
    settings.isOnACPower = [] { return true; };
    settings.wakeOnNetwork = [] { return std::optional<bool>(true); };
    settings.setForwardingEnabled = [](bool on) { suite->neighbours.notificationForwarding->enabled = on; };
    suite->shell->show(suite->session, loginItem,
                       {.updater = updater, .version = "1.4 (212)", .settings = std::move(settings)});
  }

  static void TearDownTestSuite() {
    suite->end();
    updater.reset();
    loginItem.reset();
    loginQueue.reset();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    ASSERT_TRUE(suite->shell) << "the X server did not answer";
    scope_.emplace(&main());
    suite->neighbours.permissions->screenRecording = true;
    suite->neighbours.permissions->accessibility = true;
    session().isRunning.set(true);
    // Keep Silent watches for local input, which needs the accessibility trust.
    session().isAccessibilityTrusted = [] { return true; };
  }

  void TearDown() override {
    if (!suite->shell) return;
    if (auto* window = windowTitled(kTitle)) window->close();
    runQtUntil([&] { return !presenter().isVisible(QtWindowPresenter::kSettingsID); });
    scope_.reset();
  }

  Executor& main() { return suite->shell->mainActor(); }
  HostSessionService& session() { return *suite->session; }
  QtWindowPresenter& presenter() { return static_cast<QtWindowPresenter&>(*suite->shell->presenter()); }
  SettingsPages& pages() { return suite->shell->settingsPages(); }
  std::vector<std::string> texts(const char* page) { return pages().texts(page); }

  QQuickWindow& open(HostWindowPresenter::SettingsTab tab) {
    presenter().openSettings(tab);
    EXPECT_TRUE(runQtUntil([&] { return windowTitled(kTitle) != nullptr; }));
    settleQt();
    return *windowTitled(kTitle);
  }
  QQuickItem* item(QQuickWindow& window, const char* name) {
    return findItem(window.contentItem(), QString::fromUtf8(name));
  }
  // Scrolls the page until the named item is in view, then clicks it.
  void click(QQuickWindow& window, const char* name) {
    QQuickItem* target = item(window, name);
    ASSERT_NE(target, nullptr) << name;
    auto* page = item(window, "page")->property("item").value<QQuickItem*>();
    if (page && page->property("contentHeight").isValid()) {
      const double top = target->mapToItem(page->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
      const double most = std::max(0.0, page->property("contentHeight").toDouble() - page->height());
      page->setProperty("contentY", std::clamp(top - page->height() / 2, 0.0, most));
      settleQt();
    }
    ASSERT_TRUE(clickItem(window, name)) << name;
    settleQt();
  }
  void savePicture(const std::string& name) {
    letWindowsPaint();
    const auto png = presenter().imagePNG(QtWindowPresenter::kSettingsID);
    ASSERT_FALSE(png.empty()) << name;
    EXPECT_TRUE(AtomicFile::write(fs::current_path() / name, png, 0644)) << name;
  }

  // A new session service (and login item and updater) over the same storage folder, as the
  // next start of the program makes them; `check` reads it on the main actor.
  void afterRestart(const std::function<void(HostSessionService&, HostLoginItem&, HostUpdater&)>& check) {
    UserDefaults defaults;
    testing::NeighbourBench neighbours;
    SimDisplayRegistry displays;
    SimKeyMonitors keys;
    SimUserNotifications notifications(main());
    SimSettingsOpener opener;
    auto restarted = HostSessionService::make({.mainActor = &main(),
                                               .defaults = &defaults,
                                               .lan = neighbours.lan,
                                               .p2p = neighbours.p2p,
                                               .neighbours = &neighbours,
                                               .queues = &suite->pool,
                                               .displays = &displays,
                                               .keyMonitors = &keys,
                                               .notifications = &notifications,
                                               .settingsOpener = &opener});
    // What the start of hosting brings back.
    restarted->isAccessibilityTrusted = [] { return true; };
    restarted->restoreCurtain();
    restarted->restoreHostMute();
    auto login = HostLoginItem::make(loginEnvironment(main()));
    login->refresh();
    auto update = HostUpdater::make(updaterEnvironment(main(), defaults));
    update->start();
    check(*restarted, *login, *update);
  }

 private:
  std::optional<detail::RunScope> scope_;
};

TEST_F(SettingsWindowX11, TheSixTabsFollowTheSharedNavigationBothWaysAndArePictured) {
  auto& navigation = presenter().navigation();
  QQuickWindow& window = open(HostWindowPresenter::SettingsTab::notifications);
  // One size for every page: the window never resizes as its page changes.
  EXPECT_EQ(window.height(), 660);
  EXPECT_EQ(window.width(), 620);
  EXPECT_NE(item(window, "forwarding"), nullptr);

  // A click on a tab is the navigation's page.
  click(window, "generalTab");
  EXPECT_EQ(navigation.tab.get(), HostWindowPresenter::SettingsTab::general);
  EXPECT_EQ(window.height(), 660);

  // Writing the page turns the open window and resizes it.
  const struct {
    HostWindowPresenter::SettingsTab tab;
    const char* name;
  } pages[] = {{HostWindowPresenter::SettingsTab::general, "general"},
               {HostWindowPresenter::SettingsTab::devices, "devices"},
               {HostWindowPresenter::SettingsTab::soundAndCamera, "soundAndCamera"},
               {HostWindowPresenter::SettingsTab::notifications, "notifications"},
               {HostWindowPresenter::SettingsTab::privacy, "privacy"},
               {HostWindowPresenter::SettingsTab::diagnostics, "diagnostics"}};
  for (const auto& page : pages) {
    navigation.tab.set(page.tab);
    EXPECT_TRUE(runQtUntil([&] {
      return item(window, "page")->property("source").toString().contains(
          QString::fromUtf8(page.name).mid(1));
    })) << page.name;
    EXPECT_EQ(window.height(), 660) << page.name;
    EXPECT_EQ(item(window, "page")->property("source").toString().toStdString(),
              std::string("Settings") + static_cast<char>(std::toupper(page.name[0])) + (page.name + 1) +
                  "Tab.qml");
    savePicture(std::string("settings_") + page.name + ".png");
  }

  // Written while the window is closed, the page is where the window opens next; the menu's
  // plain open keeps it.
  window.close();
  ASSERT_TRUE(runQtUntil([&] { return !presenter().isVisible(QtWindowPresenter::kSettingsID); }));
  navigation.tab.set(HostWindowPresenter::SettingsTab::privacy);
  presenter().openWindow(QtWindowPresenter::kSettingsID);
  ASSERT_TRUE(runQtUntil([&] { return windowTitled(kTitle) != nullptr; }));
  EXPECT_EQ(windowTitled(kTitle)->height(), 660);
  EXPECT_EQ(presenter().settingsTab(), "privacy");
  EXPECT_EQ(presenter().madeCount(QtWindowPresenter::kSettingsID), 1);

  // A connected device's details, asked in the panel: the request waits in the navigation for
  // the Devices page, which the window turns to.
  HostSessionService::LiveSession phone;
  phone.id = HostClientID{Uuid::random()};
  phone.displayName = "Ada's phone";
  phone.phoneEndpointID = std::string(64, 'c');
  phone.isAuthorized = true;
  session().liveSessions.set({phone});
  settleQt();
  EXPECT_TRUE(hasLine(texts("general"), "summary=Ada's phone connected"));
  suite->shell->pressPanel("showDetails:" + phone.id.uuid.uuidString());
  EXPECT_EQ(presenter().settingsTab(), "devices");
  // The Devices page takes the request as it shows (this device is not trusted: no sheet).
  EXPECT_TRUE(runQtUntil([&] { return !navigation.deviceDetailsRequest.get().has_value(); }));
  EXPECT_TRUE(runQtUntil([&] {
    return item(*windowTitled(kTitle), "page")->property("source").toString() == "SettingsDevicesTab.qml";
  }));
  session().liveSessions.set({});
}

TEST_F(SettingsWindowX11, GeneralControlsChangeTheirSettingsAndTheChangesSurviveARestart) {
  QQuickWindow& window = open(HostWindowPresenter::SettingsTab::general);
  ASSERT_NE(item(window, "hideScreenSwitch"), nullptr);
  EXPECT_TRUE(hasLine(texts("general"), "summary=No device connected"));

  click(window, "hideScreenSwitch");
  EXPECT_TRUE(session().isCurtainEnabled.get());
  EXPECT_TRUE(hasLine(texts("general"), "hideScreen.caption=On · the screen blanks when a device connects"));
  click(window, "blockInputSwitch");
  EXPECT_TRUE(session().lockLocalInputUnderCurtain().get());
  click(window, "hideNamesSwitch");
  EXPECT_TRUE(session().curtainHidesDeviceNames().get());
  click(window, "keepSilentSwitch");
  EXPECT_EQ(session().muteHolderName(), std::optional<std::string>("This Mac"));
  click(window, "keepActiveSwitch");
  EXPECT_TRUE(session().keepActive().get());
  EXPECT_TRUE(hasLine(texts("general"),
                      "keepActive.caption=On · stays awake while the lid is open. Closing the lid still sleeps it."));
  click(window, "openAtLoginSwitch");
  EXPECT_TRUE(runQtUntil([&] { return loginItem->status().get() == HostLoginItem::Status::enabled; }));
  click(window, "checkAutomatically");
  EXPECT_FALSE(updater->automaticChecksEnabled().get());
  EXPECT_TRUE(hasLine(texts("general"), "versionLine=Tavrel 1.4 (212)"));

  // Without Accessibility the keyboard-and-mouse block cannot be changed, and says why.
  suite->neighbours.permissions->accessibility = false;
  pages().press("generalShown");
  settleQt();
  EXPECT_FALSE(item(window, "blockInput")->isEnabled());
  EXPECT_TRUE(hasLine(texts("general"),
                      "blockInput.caption=Needs the Keyboard and Mouse step of Add a Device, which Tavrel also uses "
                      "to control this computer."));
  suite->neighbours.permissions->accessibility = true;
  pages().press("generalShown");

  // The name: typed with spaces around it, committed by Return, shown trimmed.
  QQuickItem* field = item(window, "nameField");
  field->forceActiveFocus();
  for (const char key : std::string("  Studio Box  ")) QTest::keyClick(&window, key);
  QTest::keyClick(&window, Qt::Key_Return);
  settleQt();
  EXPECT_EQ(session().customHostDisplayName.get(), std::optional<std::string>("Studio Box"));
  EXPECT_EQ(field->property("text").toString(), "Studio Box");
  // 64 bytes is too long: said in red, nothing stored, even when the field loses focus.
  field->setProperty("text", QString(64, 'x'));
  QTest::keyClick(&window, Qt::Key_Return);
  settleQt();
  EXPECT_TRUE(item(window, "nameTooLong")->isVisible());
  item(window, "kind")->forceActiveFocus();
  settleQt();
  EXPECT_EQ(session().customHostDisplayName.get(), std::optional<std::string>("Studio Box"));
  field->setProperty("text", "Studio Box");
  // A device renaming the computer shows in the field while it is not being edited.
  session().setCustomHostDisplayName("Named by a device");
  settleQt();
  EXPECT_EQ(field->property("text").toString(), "Named by a device");
  // A draft left in the field is committed as the page goes: here by a switch of tabs.
  field->setProperty("text", "Draft Name");
  presenter().navigation().tab.set(HostWindowPresenter::SettingsTab::notifications);
  settleQt();
  EXPECT_EQ(session().customHostDisplayName.get(), std::optional<std::string>("Draft Name"));
  presenter().navigation().tab.set(HostWindowPresenter::SettingsTab::general);
  ASSERT_TRUE(runQtUntil([&] { return item(window, "nameField") != nullptr; }));
  settleQt();
  EXPECT_EQ(item(window, "nameField")->property("text").toString(), "Draft Name");
  EXPECT_TRUE(pages().press("setKind", std::to_string(static_cast<int>(HostMacKindSelection::macMini))));
  EXPECT_EQ(session().hostMacKindOverride.get(), std::optional(HostMacKind::macMini));
  EXPECT_EQ(item(window, "kind")->property("currentText").toString(), "Mini PC");
  // One screen: no Mac Screen picker, and the short explanation.
  EXPECT_FALSE(item(window, "macScreen")->isVisible());
  EXPECT_TRUE(hasLine(texts("general"), "thisMacInfo=" + GeneralSettingsModel::thisMacInfo(1)));
  // Two screens: the picker lists them and shows the one captured.
  const CaptureDisplayDescriptor builtIn{1, "Built-in Display", 1512, 982, true, false};
  const CaptureDisplayDescriptor studio{2, "Studio Display", 2560, 1440, false, true};
  session().availableCaptureDisplays.set({builtIn, studio});
  settleQt();
  EXPECT_TRUE(item(window, "macScreen")->isVisible());
  EXPECT_EQ(item(window, "macScreen")->property("currentText").toString().toStdString(), studio.menuLabel());
  EXPECT_TRUE(hasLine(texts("general"), "thisMacInfo=" + GeneralSettingsModel::thisMacInfo(2)));
  savePicture("settings_general_changed.png");
  session().refreshAvailableCaptureDisplays();

  // A permission missing: the card offers to finish setting up, which opens Add a Device and
  // opens the pairing window.
  suite->neighbours.permissions->screenRecording = false;
  pages().press("generalShown");
  settleQt();
  click(window, "setUp");
  EXPECT_TRUE(runQtUntil([&] { return presenter().isVisible("tavrel"); }));
  EXPECT_TRUE(session().pairingEnrollmentActive.get());
  for (QWindow* shown : QGuiApplication::topLevelWindows()) {
    if (shown->objectName() == "tavrel") shown->close();
  }
  session().closePairingWindow();
  suite->neighbours.permissions->screenRecording = true;
  pages().press("generalShown");

  // The keep-active offer: Keep Active turns it on, Not Now only hides the card.
  session().setKeepActive(false);
  session().keepActiveOfferVisible.set(true);
  settleQt();
  click(window, "offerNotNow");
  EXPECT_FALSE(session().keepActiveOfferVisible.get());
  EXPECT_FALSE(session().keepActive().get());
  session().keepActiveOfferVisible.set(true);
  settleQt();
  click(window, "offerKeepActive");
  EXPECT_FALSE(session().keepActiveOfferVisible.get());
  EXPECT_TRUE(session().keepActive().get());

  afterRestart([](HostSessionService& restarted, HostLoginItem& login, HostUpdater& update) {
    EXPECT_TRUE(restarted.isCurtainEnabled.get());
    EXPECT_TRUE(restarted.lockLocalInputUnderCurtain().get());
    EXPECT_TRUE(restarted.curtainHidesDeviceNames().get());
    EXPECT_EQ(restarted.muteHolderName(), std::optional<std::string>("This Mac"));
    EXPECT_TRUE(restarted.keepActive().get());
    EXPECT_EQ(restarted.customHostDisplayName.get(), std::optional<std::string>("Draft Name"));
    EXPECT_EQ(restarted.hostMacKindOverride.get(), std::optional(HostMacKind::macMini));
    EXPECT_TRUE(runQtUntil([&] { return login.status().get() == HostLoginItem::Status::enabled; }));
    EXPECT_FALSE(update.automaticChecksEnabled().get());
  });

  // And back: each switch turns its setting off again.
  for (const char* name : {"hideScreenSwitch", "blockInputSwitch", "hideNamesSwitch", "keepSilentSwitch",
                           "keepActiveSwitch", "openAtLoginSwitch"}) {
    click(window, name);
  }
  EXPECT_FALSE(session().isCurtainEnabled.get());
  EXPECT_FALSE(session().lockLocalInputUnderCurtain().get());
  EXPECT_FALSE(session().curtainHidesDeviceNames().get());
  EXPECT_FALSE(session().muteHolderName());
  EXPECT_FALSE(session().keepActive().get());
  EXPECT_TRUE(runQtUntil([&] { return loginItem->status().get() == HostLoginItem::Status::notRegistered; }));
  session().setCustomHostDisplayName(std::nullopt);
  session().setHostMacKindOverride(std::nullopt);
}

TEST_F(SettingsWindowX11, NotificationControlsFollowTheStoreAndTheDesktopsAnswer) {
  auto& bench = suite->neighbours;
  bench.notificationForwarding->databaseOpens = false;
  QQuickWindow& window = open(HostWindowPresenter::SettingsTab::notifications);
  ASSERT_NE(item(window, "forwarding"), nullptr);

  // The store cannot be read: forwarding cannot be used, and the row says what to do on this
  // desktop; there is no settings page for it.
  EXPECT_FALSE(item(window, "forwarding")->isEnabled());
  EXPECT_TRUE(hasLine(texts("notifications"), "forwarding.caption=Needs Reading Notifications, below."));
  EXPECT_TRUE(hasLine(texts("notifications"),
                      "fullDiskAccessInfo=" + NotificationsSettingsModel::fullDiskAccessInfo(false)));
  EXPECT_FALSE(item(window, "notificationReadingButton")->isVisible());
  EXPECT_FALSE(item(window, "focusPark")->isEnabled());
  savePicture("settings_notifications_unreadable.png");

  // Readable: the row says Granted, forwarding switches on, then the focus park.
  bench.notificationForwarding->databaseOpens = true;
  pages().press("notificationsShown");
  settleQt();
  EXPECT_TRUE(item(window, "forwarding")->isEnabled());
  EXPECT_TRUE(item(window, "notificationReadingPill")->isVisible());
  click(window, "forwardingSwitch");
  EXPECT_TRUE(bench.notificationForwarding->enabled);
  EXPECT_TRUE(hasLine(texts("notifications"),
                      "forwarding.caption=On · no device can receive them yet. A device starts receiving after it "
                      "next connects."));
  bench.journal->clear();
  click(window, "focusParkSwitch");
  EXPECT_EQ(bench.journal->count("focusPark.setEnabled 1 1"), 1u);

  // Notify on connect: asked of the desktop when first switched on; refused, the way to the
  // desktop's settings shows.
  click(window, "notifyOnConnectSwitch");
  EXPECT_TRUE(session().notifyOnConnect().get());
  session().notificationSettingsLoaded(HostSessionService::NotificationAuthorization::denied);
  ASSERT_TRUE(runQtUntil([&] {
    return hasLine(texts("notifications"), "notifyOnConnect.caption=On · the desktop isn’t showing Tavrel’s "
                                           "notifications.");
  }));
  settleQt();
  EXPECT_TRUE(item(window, "notificationsOff")->isVisible());
  click(window, "openNotificationSettings");
  EXPECT_FALSE(suite->settings.opened().empty());
  savePicture("settings_notifications_refused.png");

  afterRestart([](HostSessionService& restarted, HostLoginItem&, HostUpdater&) {
    EXPECT_TRUE(restarted.notifyOnConnect().get());
  });

  click(window, "notifyOnConnectSwitch");
  click(window, "forwardingSwitch");
  EXPECT_FALSE(session().notifyOnConnect().get());
  EXPECT_FALSE(bench.notificationForwarding->enabled);
  // Forwarding off: the focus park cannot be changed.
  EXPECT_FALSE(item(window, "focusPark")->isEnabled());
  session().notificationSettingsLoaded(HostSessionService::NotificationAuthorization::authorized);
}

}  // namespace
}  // namespace tavrel

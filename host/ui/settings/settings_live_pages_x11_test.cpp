#include "host/ui/settings/settings_live_pages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/ports/testing/neighbour_bench.h"
#include "host/session/client_session.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"
#include "host/ui/design_kit.h"
#include "host/ui/desktop_shell.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/testing/shell_bench.h"
#include "platform/storage/atomic_file.h"
#include "tests/support/missing_part.h"

namespace tavrel {
namespace {

using testing::hasLine;
using testing::findItem;
using testing::letWindowsPaint;

namespace fs = std::filesystem;

bool hasLineWith(const std::vector<std::string>& lines, const std::string& start, const std::string& part = {}) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(start) && line.find(part) != std::string::npos;
  });
}

// The Devices, Privacy and Diagnostics tabs, each in a window of its own on the suite's X
// server, over one session service with faked neighbours.
class SettingsLivePagesX11 : public ::testing::Test {
 protected:
  static inline testing::ShellBench* suite = nullptr;
  static inline QQmlEngine* engine = nullptr;
  static inline SettingsLivePages* pages = nullptr;
  // What the Privacy tab's probe finds on this desktop, as Add a Device's would.
  static inline AddDeviceWindowModel::DesktopChecks desktop{.displayReachable = true, .pipewire = false,
                                                            .accessibilityBus = true};

  static void SetUpTestSuite() {
    suite = new testing::ShellBench;
    suite->usePrivateFolders();
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (suite->folder.path() / "no-bus").string()).c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    suite->start();
    if (!suite->shell) return;
    detail::RunScope scope(&suite->shell->mainActor());
    suite->shell->show(suite->session, nullptr, {});
    engine = new QQmlEngine;
    DesignKit::install(*engine);
    pages = new SettingsLivePages(*engine, suite->shell->mainActor());
    pages->setDesktopChecks(suite->shell->mainActor(), [] { return desktop; });
    auto& presenter = static_cast<QtWindowPresenter&>(*suite->shell->presenter());
    pages->bind(suite->session, suite->shell->presenter(), &presenter.navigation());
  }

  static void TearDownTestSuite() {
    if (pages) {
      detail::RunScope scope(&suite->shell->mainActor());
      pages->unbind();
    }
    delete pages;
    delete engine;
    suite->end();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    ASSERT_TRUE(suite->shell) << "the X server did not answer";
    scope_.emplace(&suite->shell->mainActor());
    session().isRunning.set(true);
  }

  void TearDown() override {
    window_.reset();
    if (suite->shell) {
      auto& presenter = static_cast<QtWindowPresenter&>(*suite->shell->presenter());
      if (presenter.isVisible("tavrel")) {
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
          if (window->objectName() == "tavrel") window->close();
        }
      }
      testing::runQtUntil([&] { return !presenter.isVisible("tavrel"); });
      session().closePairingWindow();
      session().liveSessions.set({});
      session().trustedPhones().removeAll();
    }
    scope_.reset();
  }

  HostSessionService& session() { return *suite->session; }
  static std::vector<std::string> texts(const char* tab) { return pages->texts(tab); }

  // Shows `file` (a tab) in a window of the tab's size, as the Settings window would.
  QQuickWindow& show(const char* file, int height) {
    QQmlComponent component(engine);
    component.setData(QByteArray("import QtQuick\nimport QtQuick.Window\nWindow { title: \"Settings Tab\"; width: 620; "
                                 "height: ") +
                          QByteArray::number(height) +
                          "; color: \"#f5f5f7\"; visible: true\n  Loader { anchors.fill: parent; source: \"qrc:/tavrel/" +
                          file + "\" } }",
                      QUrl());
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    EXPECT_TRUE(window_) << component.errorString().toStdString();
    EXPECT_TRUE(testing::runQtUntil([&] { return window_->isExposed(); }));
    letWindowsPaint();
    return *window_;
  }

  void click(const QString& name) {
    QQuickItem* item = findItem(window_->contentItem(), name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ASSERT_TRUE(item->isVisible()) << name.toStdString();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
  }

  bool shows(const QString& name) {
    QQuickItem* item = findItem(window_->contentItem(), name);
    return item && item->isVisible();
  }

  void savePicture(const std::string& name) {
    letWindowsPaint();
    const auto png = pngOfWindow(*window_);
    ASSERT_FALSE(png.empty()) << name;
    EXPECT_TRUE(AtomicFile::write(fs::current_path() / name, png, 0644)) << name;
  }

  // Makes `rounds` changes, each landing just before the window takes the next of a few sizes:
  // the posted work and the deletes it leaves run first, so that a layout still holding a
  // deleted item would lay it out. Each round ends with the window's next frame, then `check`.
  void resizeWhileChanging(int rounds, const std::function<void(int)>& change, const std::function<void()>& check) {
    static constexpr QSize kSizes[] = {{620, 460}, {420, 260}, {900, 700}, {620, 180}, {360, 540}, {780, 320}};
    int frames = 0;
    QObject counter;
    QObject::connect(window_.get(), &QQuickWindow::frameSwapped, &counter, [&] { ++frames; });
    for (int round = 0; round < rounds; ++round) {
      change(round);
      for (int turn = 0; turn < 3; ++turn) QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      const QSize size = kSizes[round % std::size(kSizes)];
      window_->resize(size);
      window_->contentItem()->setSize(size);
      const int seen = frames;
      ASSERT_TRUE(testing::runQtUntil([&] { return frames > seen; })) << "round " << round;
      check();
    }
  }

  // A client of `endpoint` admitted on the faked LAN transport, with its live session.
  HostClientID connect(const std::string& endpoint, const std::string& name, bool streaming) {
    auto id = suite->neighbours.lan->callbacks().allocateClientID();
    EXPECT_TRUE(id);
    suite->neighbours.lan->callbacks().onClientAdded(*id);
    session().clientSession(*id).setPhoneEndpointID(endpoint);
    // The session rebuilds its list from its clients on the next turn: after that, this one.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
    session().liveSessions.set({{.id = *id, .displayName = name, .deviceKind = ClientDeviceKind::iPhone,
                                 .transport = HostSessionService::PeerTransport::lan, .phoneEndpointID = endpoint,
                                 .isStreaming = streaming, .isAuthorized = true}});
    return *id;
  }

  std::unique_ptr<QQuickWindow> window_;

 private:
  std::optional<detail::RunScope> scope_;
};

const std::string kAda = std::string(64, 'a');
const std::string kBo = std::string(64, 'b');

TEST_F(SettingsLivePagesX11, DevicesListsSplitsDetailsDisconnectsAndRemoves) {
  show("SettingsDevicesTab.qml", 460);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("devices"), "empty=true"); }));
  EXPECT_TRUE(shows("addDeviceEmptyButton"));
  savePicture("settings_devices_empty.png");

  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  session().trustedPhones().allow(kBo, "Bo's iPad", ClientDeviceKind::iPad);
  const auto ada = connect(kAda, "Ada's iPhone", true);
  ASSERT_TRUE(testing::runQtUntil([] {
    const auto lines = texts("devices");
    return hasLineWith(lines, "connected=", "Ada's iPhone") && hasLineWith(lines, "notConnected=", "Bo's iPad");
  }));
  EXPECT_TRUE(hasLineWith(texts("devices"), "connected=", "subtitle:Wi\u2011Fi \u00b7 Watching"));
  EXPECT_TRUE(hasLineWith(texts("devices"), "notConnected=", "subtitle:|"));
  EXPECT_TRUE(shows(QString::fromStdString("disconnect-" + kAda)));
  EXPECT_FALSE(shows(QString::fromStdString("disconnect-" + kBo)));
  savePicture("settings_devices_list.png");

  // The row's button opens the sheet; the in-use rows follow a change no value announces.
  click(QString::fromStdString("row-" + kAda));
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "open=true"); }));
  EXPECT_TRUE(hasLine(texts("details"), "nothingElse=The screen, keyboard and mouse — nothing else."));
  EXPECT_TRUE(hasLine(texts("details"), "stateWord=Watching"));
  session().curtainRemoteHolders.mutate([&](auto& holders) { holders.insert(kAda); });
  ASSERT_TRUE(testing::runQtUntil([] { return hasLineWith(texts("details"), "usingNow=", "Hide Screen"); }));
  savePicture("settings_devices_details.png");

  const auto stops = suite->neighbours.journal->count("lan.stopClient " + ada.shortID() +
                                                      " Someone at the computer disconnected this device.");
  click("sheetDisconnectButton");
  EXPECT_EQ(suite->neighbours.journal->count("lan.stopClient " + ada.shortID() +
                                             " Someone at the computer disconnected this device."),
            stops + 1);
  session().curtainRemoteHolders.mutate([&](auto& holders) { holders.clear(); });
  session().liveSessions.set({});
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "connected=false"); }));
  EXPECT_TRUE(hasLine(texts("details"), "open=true")) << "the sheet stays open";

  // Remove asks first; Cancel changes nothing, Remove forgets the device and closes the sheet.
  click("removeDeviceButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return shows("confirmRemoveButton"); }));
  savePicture("settings_devices_remove_confirmation.png");
  click("cancelRemoveButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return !shows("confirmRemoveButton"); }));
  EXPECT_TRUE(session().trustedPhones().isTrusted(kAda));
  click("removeDeviceButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return shows("confirmRemoveButton"); }));
  click("confirmRemoveButton");
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "open=false"); }));
  EXPECT_FALSE(session().trustedPhones().isTrusted(kAda));
  EXPECT_FALSE(hasLineWith(texts("devices"), "notConnected=", "Ada's iPhone"));
  EXPECT_TRUE(hasLineWith(texts("devices"), "notConnected=", "Bo's iPad"));
}

// The tab laid out at one size after another while its devices come, go, are renamed and
// connect: every row shows its device as it is now, and a row that stays keeps its item.
TEST_F(SettingsLivePagesX11, DevicesFollowTheListWhileTheWindowResizes) {
  const std::string cy(64, 'c'), di(64, 'd');
  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  session().trustedPhones().allow(kBo, "Bo's iPad", ClientDeviceKind::iPad);
  connect(kAda, "Ada's iPhone", true);
  auto& window = show("SettingsDevicesTab.qml", 460);
  const auto rowOf = [&](const std::string& id) { return findItem(window.contentItem(), QString::fromStdString("row-" + id)); };
  ASSERT_TRUE(testing::runQtUntil([&] { return rowOf(kBo) && rowOf(kAda); }));
  QPointer<QQuickItem> boRow(rowOf(kBo));
  int remade = 0;
  const auto adaLive = session().liveSessions.get();
  resizeWhileChanging(
      36,
      [&](int round) {
        const std::string cyName = "Cy's iPhone " + std::to_string(round);
        switch (round % 6) {
          case 0: session().trustedPhones().allow(cy, cyName, ClientDeviceKind::iPhone); break;
          case 1: session().trustedPhones().allow(di, "Di's Mac", ClientDeviceKind::mac); break;
          case 2: session().trustedPhones().allow(cy, cyName, ClientDeviceKind::iPhone); break;
          case 3: session().liveSessions.set({}); break;
          case 4: session().trustedPhones().remove(di); break;
          case 5:
            session().liveSessions.set(adaLive);
            session().trustedPhones().remove(cy);
            break;
        }
      },
      [&] {
        if (!boRow.isNull()) return;
        ++remade;
        boRow = rowOf(kBo);
      });
  EXPECT_EQ(remade, 0) << "Bo's row is made again as others change";
  EXPECT_EQ(boRow.data(), rowOf(kBo));
  EXPECT_FALSE(rowOf(cy)) << "removed in the last round";
  EXPECT_FALSE(rowOf(di));

  // One more of each, pictured at the end.
  session().trustedPhones().allow(cy, "Cy's iPhone", ClientDeviceKind::iPhone);
  session().trustedPhones().allow(kBo, "Bo's Other iPad", ClientDeviceKind::iPad);
  window.resize(560, 420);
  const auto nameOf = [&](const std::string& id) {
    auto* text = findItem(window.contentItem(), QString::fromStdString("name-" + id));
    return text ? text->property("text").toString().toStdString() : std::string("(none)");
  };
  EXPECT_TRUE(testing::runQtUntil([&] { return nameOf(cy) == "Cy's iPhone" && nameOf(kBo) == "Bo's Other iPad"; }))
      << nameOf(cy) << " / " << nameOf(kBo);
  EXPECT_EQ(boRow.data(), rowOf(kBo)) << "a rename keeps the row";
  EXPECT_TRUE(shows(QString::fromStdString("disconnect-" + kAda)));
  EXPECT_TRUE(hasLineWith(texts("devices"), "connected=", "Ada's iPhone"));
  savePicture("settings_devices_resized.png");
}

TEST_F(SettingsLivePagesX11, DetailsRequestsAreTakenOnceAndASheetClosesWhenItsDeviceGoes) {
  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  session().trustedPhones().allow(kBo, "Bo's iPad", ClientDeviceKind::iPad);
  // Asked before the tab shows: showing it takes the request.
  pages->requestDeviceDetails(kBo);
  show("SettingsDevicesTab.qml", 460);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "name=Bo's iPad"); }));
  EXPECT_TRUE(hasLine(texts("details"), "connected=false"));
  click("detailsDoneButton");
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "open=false"); }));
  // The same device asked again opens it again; a device no longer trusted closes it.
  pages->requestDeviceDetails(kBo);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "open=true"); }));
  pages->requestDeviceDetails(std::string(64, 'z'));
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "open=false"); }));
  // Removed elsewhere while its sheet is open: the sheet closes by itself.
  click(QString::fromStdString("chevron-" + kAda));
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "name=Ada's iPhone"); }));
  session().removeTrustedPhone(kAda);
  EXPECT_TRUE(testing::runQtUntil([] { return hasLine(texts("details"), "open=false"); }));
}

TEST_F(SettingsLivePagesX11, AddADeviceOpensTheWindowAndArmsOnlyWhenItShould) {
  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  show("SettingsDevicesTab.qml", 460);
  auto& presenter = static_cast<QtWindowPresenter&>(*suite->shell->presenter());
  session().isRunning.set(false);
  ASSERT_TRUE(testing::runQtUntil([&] { return shows("addDeviceButton"); }));
  click("addDeviceButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return presenter.isVisible("tavrel"); }));
  EXPECT_FALSE(session().pairingEnrollmentActive.get()) << "nothing is armed while hosting is stopped";
  session().isRunning.set(true);
  click("addDeviceButton");
  EXPECT_TRUE(session().pairingEnrollmentActive.get());
  const auto armedUntil = session().pairingArmedUntil.get();
  click("addDeviceButton");
  EXPECT_EQ(session().pairingArmedUntil.get(), armedUntil) << "an open pairing window is not armed again";
}

// The rows are this desktop's, from the checks Add a Device makes, each with the step that
// fixes it; they follow the desktop when the tab shows again.
TEST_F(SettingsLivePagesX11, PrivacyRowsAreThisDesktopsGrantNotificationsAndResetForgetsEveryDevice) {
  suite->neighbours.permissions->screenRecording = true;
  suite->neighbours.permissions->accessibility = false;
  desktop.pipewire = false;
  show("SettingsPrivacyTab.qml", 560);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLineWith(texts("privacy"), "rows=", "key:display"); }));
  const auto lines = texts("privacy");
  EXPECT_TRUE(hasLineWith(lines, "rows=", "caption:|") && hasLineWith(lines, "rows=", "state:granted"));
  EXPECT_TRUE(hasLineWith(lines, "rows=", "caption:Required — lets your devices click and type."));
  EXPECT_TRUE(hasLineWith(lines, "rows=", "The X server offers no XTEST extension."));
  EXPECT_TRUE(hasLineWith(lines, "rows=", "systemctl --user start pipewire wireplumber"));
  EXPECT_TRUE(hasLineWith(lines, "rows=", "caption:Known once a device on this Wi‑Fi connects."));
  EXPECT_FALSE(shows("settings-input")) << "the step is in the row's text; there is no settings page for it";
  EXPECT_TRUE(shows("grant-notifications"));
  savePicture("settings_privacy.png");

  desktop.pipewire = true;
  pages->press("privacyShown");
  ASSERT_TRUE(testing::runQtUntil([] { return !hasLineWith(texts("privacy"), "rows=", "systemctl --user start"); }));
  suite->notifications->setAnswerToRequest(true);
  click("grant-notifications");
  ASSERT_TRUE(testing::runQtUntil([] { return hasLineWith(texts("privacy"), "rows=", "They’re allowed."); }));
  EXPECT_EQ(suite->notifications->requests(), 1);
  EXPECT_TRUE(testing::runQtUntil([&] { return !shows("grant-notifications"); }));

  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  click("resetIdentityButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return shows("confirmResetButton"); }));
  savePicture("settings_privacy_reset_confirmation.png");
  click("cancelResetButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return !shows("confirmResetButton"); }));
  EXPECT_TRUE(session().trustedPhones().isTrusted(kAda));
  click("resetIdentityButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return shows("confirmResetButton"); }));
  click("confirmResetButton");
  EXPECT_TRUE(testing::runQtUntil([&] {
    return session().statusDetail.get() == std::optional<std::string>("This computer's remote identity regenerated — "
                                                                      "phones must re-scan QR.");
  }));
  EXPECT_FALSE(session().trustedPhones().isTrusted(kAda));
  EXPECT_TRUE(session().trustedPhones().entries()->empty());
}

TEST_F(SettingsLivePagesX11, DiagnosticsShowsLiveFiguresWhileADeviceIsSentVideo) {
  show("SettingsDiagnosticsTab.qml", 560);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts("diagnostics"), "streaming=false"); }));
  EXPECT_FALSE(shows("metricTiles"));
  EXPECT_TRUE(hasLine(texts("diagnostics"), "showsRemotePath=false"));
  savePicture("settings_diagnostics_idle.png");

  // Connected but not sent video: still no tiles.
  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  const auto ada = connect(kAda, "Ada's iPhone", false);
  session().networkFPS.set(29.7);
  ASSERT_TRUE(testing::runQtUntil([&] { return !session().liveSessions->empty(); }));
  EXPECT_TRUE(hasLine(texts("diagnostics"), "streaming=false"));

  auto live = session().liveSessions.get();
  live[0].isStreaming = true;
  session().liveSessions.set(live);
  session().videoBitrateKbps.set(2500);
  session().lastCropMs.set(1.26);
  session().lastEncodeMs.set(9.4);
  session().p2pHolepunchTally.set(HolepunchTally{.direct = 1, .opened = 2});
  session().p2pTicket.set(std::string("ticket-of-this-host"));
  ASSERT_TRUE(testing::runQtUntil([] { return hasLineWith(texts("diagnostics"), "tiles=", "value:30 FPS"); }));
  EXPECT_TRUE(hasLineWith(texts("diagnostics"), "tiles=", "value:2.5 Mbps"));
  EXPECT_TRUE(hasLineWith(texts("diagnostics"), "tiles=", "value:1.3 · 9 ms"));
  EXPECT_TRUE(hasLineWith(texts("diagnostics"), "remoteRows=", "value:1 of 2 sessions"));
  EXPECT_TRUE(testing::runQtUntil([&] { return shows("metricTiles"); }));
  // The figures are the session's, as its display timer samples them.
  session().networkFPS.set(12.2);
  EXPECT_TRUE(testing::runQtUntil([] { return hasLineWith(texts("diagnostics"), "tiles=", "value:12 FPS"); }));
  savePicture("settings_diagnostics_live.png");

  click("overlaySwitch");
  EXPECT_TRUE(testing::runQtUntil([&] { return session().isOverlayEnabled.get(); }));
  click("overlaySwitch");
  EXPECT_TRUE(testing::runQtUntil([&] { return !session().isOverlayEnabled.get(); }));
  (void)ada;
}

// The figures' tiles and the Remote path's rows come and go while the tab takes one size after
// another; what shows is what the session holds.
TEST_F(SettingsLivePagesX11, DiagnosticsFollowItsRowsWhileTheWindowResizes) {
  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  connect(kAda, "Ada's iPhone", true);
  session().networkFPS.set(30);
  show("SettingsDiagnosticsTab.qml", 560);
  ASSERT_TRUE(testing::runQtUntil([&] { return shows("metricTiles"); }));
  const RemoteSessionSummary summary{.everDirect = true, .directSeconds = 12, .relaySeconds = 3};
  resizeWhileChanging(
      36,
      [&](int round) {
        switch (round % 6) {
          case 0: session().p2pHolepunchTally.set(HolepunchTally{.direct = 1, .opened = 2}); break;
          case 1: session().videoBitrateKbps.set(2500); break;
          case 2: session().p2pLastSessionSummary.set(summary); break;
          case 3: session().p2pHolepunchTally.set(std::nullopt); break;
          case 4: session().videoBitrateKbps.set(0); break;
          case 5: session().p2pLastSessionSummary.set(std::nullopt); break;
        }
        session().networkFPS.set(20 + round);
      },
      [] {});
  session().videoBitrateKbps.set(2500);
  session().p2pHolepunchTally.set(HolepunchTally{.direct = 1, .opened = 2});
  window_->resize(620, 560);
  EXPECT_TRUE(testing::runQtUntil([] {
    const auto lines = texts("diagnostics");
    return hasLineWith(lines, "tiles=", "value:2.5 Mbps") && hasLineWith(lines, "remoteRows=", "value:1 of 2 sessions");
  }));
  EXPECT_TRUE(hasLineWith(texts("diagnostics"), "tiles=", "value:55 FPS"));
  savePicture("settings_diagnostics_resized.png");
}


// The three tabs in the Settings window itself, as the application shows them.
TEST_F(SettingsLivePagesX11, TheSettingsWindowShowsEachTab) {
  auto& presenter = static_cast<QtWindowPresenter&>(*suite->shell->presenter());
  session().trustedPhones().allow(kAda, "Ada's iPhone", ClientDeviceKind::iPhone);
  session().trustedPhones().allow(kBo, "Bo's iPad", ClientDeviceKind::iPad);
  connect(kAda, "Ada's iPhone", true);
  session().networkFPS.set(30);
  using Tab = HostWindowPresenter::SettingsTab;
  for (const auto& [tab, name] : {std::pair{Tab::devices, "devices"}, std::pair{Tab::privacy, "privacy"},
                                  std::pair{Tab::diagnostics, "diagnostics"}}) {
    presenter.openSettings(tab);
    ASSERT_TRUE(testing::runQtUntil([&] { return presenter.isVisible(QtWindowPresenter::kSettingsID); }));
    letWindowsPaint();
    const auto png = presenter.imagePNG(QtWindowPresenter::kSettingsID);
    ASSERT_FALSE(png.empty()) << name;
    EXPECT_TRUE(AtomicFile::write(fs::current_path() / (std::string("settings_window_") + name + ".png"), png, 0644));
  }
  // A details request from the tray panel lands on the Devices tab's sheet.
  presenter.navigation().deviceDetailsRequest.set(kAda);
  presenter.openSettings(Tab::devices);
  EXPECT_TRUE(testing::runQtUntil([&] { return !presenter.navigation().deviceDetailsRequest.get().has_value(); }));
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->objectName() == QtWindowPresenter::kSettingsID) window->close();
  }
}

}  // namespace
}  // namespace tavrel

#include "host/ui/desktop_shell.h"

#include "base/check.h"
#include "base/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <utility>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QtGlobal>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QIcon>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVariantMap>

#include "core/logging/tavrel_log_sink.h"
#include "host/services/host_login_item.h"
#include "host/session/host_session_service.h"
#include "host/session/host_session_snapshot.h"
#include "host/session/trusted_phone_store.h"
#include "host/ui/design_kit.h"
#include "host/ui/host_tray_label_model.h"
#include "host/ui/host_tray_panel_model.h"
#include "host/services/host_updater.h"
#include "host/ui/keyed_rows_model.h"
#include "host/ui/qml_view_models.h"
#include "host/ui/qt_main_actor.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/settings/settings_pages.h"
#include "host/ui/setup/desktop_setup_probe.h"
#include "host/ui/setup/setup_windows.h"
#include "host/ui/settings/host_devices_settings.h"
#include "host/ui/settings/settings_live_pages.h"
#include "platform/appearance/desktop_color_scheme.h"
#include "platform/display/display_reachability.h"

// The windows' QML lives in this static library's resources, which a program must load by name.
static void loadShellResources() { Q_INIT_RESOURCE(shell); }

namespace tavrel {

// What the tray panel, About and the windows' app-wide links read, and what they do: each
// method one operation of a service or of the presenter, run on the main actor. The panel's
// lists are models whose rows keep their delegates across updates, since the panel takes its
// height from their layout; the panel's map holds them too, for panelTexts().
class AppViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap panel READ panel NOTIFY changed)
  Q_PROPERTY(QVariantMap status READ status NOTIFY changed)
  Q_PROPERTY(QVariantMap about READ about NOTIFY changed)
  Q_PROPERTY(QObject* panelDevices MEMBER panelDevices_ CONSTANT)
  Q_PROPERTY(QObject* panelProblems MEMBER panelProblems_ CONSTANT)
  Q_PROPERTY(QObject* panelNotes MEMBER panelNotes_ CONSTANT)
  Q_PROPERTY(QObject* panelUpdateNotes MEMBER panelUpdateNotes_ CONSTANT)

 public:
  explicit AppViewModel(DesktopShell::Impl& shell) : shell_(shell) {}

  QVariantMap panel() const { return panel_; }
  QVariantMap status() const { return status_; }
  QVariantMap about() const { return about_; }
  void update(QVariantMap panel, QVariantMap status, QVariantMap about) {
    KeyedRowsModel::setRows(*panelDevices_, panel.value("devices"));
    KeyedRowsModel::setRows(*panelProblems_, panel.value("problems"));
    KeyedRowsModel::setRows(*panelNotes_, panel.value("notes"));
    KeyedRowsModel::setRows(*panelUpdateNotes_, panel.value("updateNotes"));
    if (panel == panel_ && status == status_ && about == about_) return;
    panel_ = std::move(panel);
    status_ = std::move(status);
    about_ = std::move(about);
    Q_EMIT changed();
  }

  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void disconnectAll();
  Q_INVOKABLE void disconnect(const QString& clientID);
  Q_INVOKABLE void showDetails(const QString& clientID);
  // The primary button: Add a Device, arming pairing when hosting runs.
  Q_INVOKABLE void addDevice();
  Q_INVOKABLE void setKeepActive(bool on);
  Q_INVOKABLE void setOpenAtLogin(bool on);
  Q_INVOKABLE void openHelp();
  Q_INVOKABLE void openAbout();
  Q_INVOKABLE void openArrangeDisplays();
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void reportProblem();
  // Opens the folder of the last report's logs in the file manager.
  Q_INVOKABLE void showReportInFolder();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void closePanel();

 Q_SIGNALS:
  void changed();

 private:
  DesktopShell::Impl& shell_;
  QVariantMap panel_;
  QVariantMap status_;
  QVariantMap about_;
  QObject* panelDevices_ = KeyedRowsModel::make(*this, "id");
  QObject* panelProblems_ = KeyedRowsModel::make(*this, "");
  QObject* panelNotes_ = KeyedRowsModel::make(*this, "");
  QObject* panelUpdateNotes_ = KeyedRowsModel::make(*this, "");
};

namespace {

// The application's icon, which the windows, About, the panel and the tray share.
constexpr const char* kAppIcon = ":/tavrel/quolm.tavrel.Host.svg";

QString qText(const std::string& text) { return QString::fromStdString(text); }

// The tray item: the application's icon (a tile whose dark rim holds its edge on a light panel
// and whose violet stands out on a dark one), with a green dot while a device is connected or
// being reached, or an orange warning mark when something failed.
QIcon trayIconImage(HostTrayLabelModel::Icon icon) {
  constexpr int kSide = 64;
  QPixmap pixmap = QIcon(kAppIcon).pixmap(kSide, kSide);
  if (pixmap.isNull()) {
    pixmap = QPixmap(kSide, kSide);
    pixmap.fill(QColor(83, 74, 183));
  }
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  switch (icon) {
    case HostTrayLabelModel::Icon::badge:
      painter.setPen(QPen(Qt::white, 4));
      painter.setBrush(QColor(52, 199, 89));
      painter.drawEllipse(QRectF(38, 2, 24, 24));
      break;
    case HostTrayLabelModel::Icon::warning: {
      QPainterPath triangle;
      triangle.moveTo(50, 2);
      triangle.lineTo(63, 26);
      triangle.lineTo(37, 26);
      triangle.closeSubpath();
      painter.setPen(QPen(Qt::white, 3));
      painter.setBrush(QColor(255, 149, 0));
      painter.drawPath(triangle);
      painter.setPen(QPen(Qt::white, 3.5));
      painter.drawLine(QPointF(50, 10), QPointF(50, 18));
      painter.drawPoint(QPointF(50, 22.5));
      break;
    }
    case HostTrayLabelModel::Icon::plain:
      break;
  }
  painter.end();
  return QIcon(pixmap);
}

const char* iconName(HostTrayLabelModel::Icon icon) {
  switch (icon) {
    case HostTrayLabelModel::Icon::badge: return "badge";
    case HostTrayLabelModel::Icon::warning: return "warning";
    case HostTrayLabelModel::Icon::plain: break;
  }
  return "plain";
}

const char* dotName(HostTrayPanelModel::Dot dot) {
  switch (dot) {
    case HostTrayPanelModel::Dot::accent: return "accent";
    case HostTrayPanelModel::Dot::orange: return "orange";
    case HostTrayPanelModel::Dot::green: return "green";
    case HostTrayPanelModel::Dot::secondary: break;
  }
  return "secondary";
}

HostTrayPanelModel::LoginStatus loginStatusOf(HostLoginItem::Status status) {
  switch (status) {
    case HostLoginItem::Status::enabled: return HostTrayPanelModel::LoginStatus::enabled;
    case HostLoginItem::Status::requiresApproval: return HostTrayPanelModel::LoginStatus::requiresApproval;
    case HostLoginItem::Status::notFound: return HostTrayPanelModel::LoginStatus::notFound;
    case HostLoginItem::Status::notRegistered: break;
  }
  return HostTrayPanelModel::LoginStatus::notRegistered;
}

// Stamps the heartbeat as each event's handling begins, in nested loops too.
class StepStamper final : public QObject {
 public:
  explicit StepStamper(std::function<void()> stepBegins) : stepBegins_(std::move(stepBegins)) {}
  bool eventFilter(QObject*, QEvent*) override {
    stepBegins_();
    return false;
  }

 private:
  std::function<void()> stepBegins_;
};

QStringList qTexts(const std::vector<std::string>& texts) {
  QStringList list;
  for (const auto& text : texts) list.push_back(qText(text));
  return list;
}

}  // namespace

struct DesktopShell::Impl {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  int argc = 0;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<QtMainActor> main;
  // The Add a Device window's desktop check, which can block on a hung server for seconds.
  std::unique_ptr<ThreadPool> checkThreads;
  std::unique_ptr<SerialExecutor> checkQueue;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<AppViewModel> viewModel;
  std::shared_ptr<QtWindowPresenter> presenter;
  std::unique_ptr<SetupWindows> setup;
  std::unique_ptr<SettingsLivePages> livePages;
  std::unique_ptr<SettingsPages> settingsPages;
  std::unique_ptr<QMenu> trayMenu;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<QQuickWindow> panel;
  std::unique_ptr<HostTrayLabelModel> label;
  std::unique_ptr<StepStamper> stamper;

  std::shared_ptr<HostSessionService> session;
  std::shared_ptr<HostLoginItem> loginItem;
  Hooks hooks;
  std::vector<TrackedObservation> observations;
  bool refreshPending = false;
  HostSessionSnapshot snapshot;
  HostTrayPanelModel::View view;
  HostTrayLabelModel::Icon icon = HostTrayLabelModel::Icon::plain;
  std::string toolTip;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    *alive = false;
    if (stamper) app->removeEventFilter(stamper.get());
    observations.clear();
    panel.reset();
    presenter.reset();
    tray.reset();
    trayMenu.reset();
    engine.reset();
    settingsPages.reset();
    setup.reset();
    livePages.reset();
    viewModel.reset();
    label.reset();
    checkQueue.reset();
    checkThreads.reset();
    main.reset();
    app.reset();
  }

  void scheduleRefresh() {
    if (refreshPending || !session) return;
    refreshPending = true;
    main->post([this] {
      refreshPending = false;
      refresh();
    });
  }

  HostTrayPanelModel::Inputs inputs() const {
    const auto& s = snapshot;
    HostTrayPanelModel::Inputs in;
    in.isRunning = s.isRunning;
    in.state = s.connectionState;
    in.health = s.health;
    in.connected = s.authorized;
    in.statusHeadline = s.statusHeadline;
    in.hasScreenRecording = s.hasScreenRecording;
    in.hasAccessibility = s.hasAccessibility;
    in.pairingEnrollmentActive = s.pairingEnrollmentActive;
    in.keepActive = s.keepActive;
    in.keepActiveHeld = !hooks.settings.isKeepActiveHeld || hooks.settings.isKeepActiveHeld();
    in.hasRemoteDevice = s.hasRemoteDevice;
    for (const auto& entry : s.trustedPhones) in.trustedNames[entry.phoneEndpointID] = entry.displayName;
    if (hooks.settings.hasInternalBattery) in.hasInternalBattery = hooks.settings.hasInternalBattery();
    if (hooks.settings.isOnACPower) in.isOnACPower = hooks.settings.isOnACPower();
    if (hooks.settings.wakeOnNetwork) in.wakeOnNetwork = hooks.settings.wakeOnNetwork();
    if (loginItem) {
      in.loginStatus = loginStatusOf(loginItem->status().get());
      in.loginFailure = loginItem->lastFailure().get();
    }
    return in;
  }

  void refresh() {
    if (!session || !label) return;
    snapshot = session->snapshot();
    const auto in = inputs();
    view = HostTrayPanelModel::view(in);
    label->update(in.state);
    updateTray(in);

    QVariantMap panelMap;
    panelMap["statusTitle"] = qText(view.statusTitle);
    panelMap["dot"] = dotName(view.dot);
    panelMap["problems"] = qTexts(view.problems);
    QVariantList devices;
    for (const auto& device : view.devices) {
      devices.push_back(QVariantMap{{"id", qText(device.id)},
                                    {"name", qText(device.name)},
                                    {"status", qText(device.statusLine)},
                                    {"canOpenDetails", device.canOpenDetails},
                                    {"symbol", qText(device.disc.symbol)},
                                    {"tint", device.disc.tint == HostDevicesSettings::Disc::Tint::wifi     ? "wifi"
                                             : device.disc.tint == HostDevicesSettings::Disc::Tint::remote ? "remote"
                                                                                                           : "secondary"},
                                    {"fillOpacity", device.disc.fillOpacity}});
    }
    panelMap["devices"] = devices;
    panelMap["showsDisconnectAll"] = view.showsDisconnectAll;
    panelMap["primaryTitle"] = qText(view.primaryTitle);
    panelMap["keepActive"] = view.keepActive;
    panelMap["openAtLogin"] = view.openAtLogin;
    panelMap["notes"] = qTexts(view.notes);
    panelMap["loginNote"] = view.loginNote ? qText(*view.loginNote) : QString();
    panelMap["showsLoginSettings"] = view.showsLoginSettingsButton && hooks.settings.openStartupSettings != nullptr;
    panelMap["updatesEnabled"] = updatesEnabled();
    panelMap["updateNotes"] = qTexts(updateNotes());
    panelMap["reportTitle"] = qText(reportTitle());
    panelMap["reportEnabled"] = !reportIsPreparing();
    const auto notice = reportNotice();
    panelMap["reportNotice"] = notice ? qText(notice->text) : QString();

    QVariantMap statusMap{{"title", qText(snapshot.status.title)},
                          {"subtitle", qText(snapshot.status.subtitle)},
                          {"detail", qText(snapshot.status.diagnosticDetail)},
                          {"tone", qText(snapshot.status.tone)},
                          {"pairing", snapshot.pairingEnrollmentActive},
                          {"pairingPayload", qText(snapshot.pairingPayload.value_or(""))},
                          {"isRunning", in.isRunning},
                          {"logsInAutomatically",
                           loginItem && loginItem->logsInAutomatically().get().value_or(false)}};
    QVariantMap aboutMap{{"build", qText(hooks.buildDescription)}, {"version", qText(hooks.version)}};
    panelMap["closesOnDeactivate"] = true;
    viewModel->update(panelMap, statusMap, aboutMap);
  }

  bool updatesEnabled() const { return hooks.updater && !hooks.updater->sessionInProgress().get(); }
  bool reportIsPreparing() const { return hooks.reportIsPreparing && hooks.reportIsPreparing->get(); }
  std::optional<HostIssueReport::Notice> reportNotice() const {
    return hooks.reportNotice ? hooks.reportNotice->get() : std::nullopt;
  }
  std::string reportTitle() const { return reportIsPreparing() ? "Preparing Report\u2026" : "Report a Problem\u2026"; }
  // A release a scheduled check found, then what the user's own check found.
  std::vector<std::string> updateNotes() const {
    std::vector<std::string> notes;
    if (!hooks.updater) return notes;
    if (const auto& waiting = hooks.updater->updateWaiting().get()) {
      notes.push_back("Tavrel " + *waiting + " is available. Update it with your package manager.");
    }
    const auto& outcome = hooks.updater->userCheckOutcome().get();
    if (outcome && std::find(notes.begin(), notes.end(), *outcome) == notes.end()) notes.push_back(*outcome);
    return notes;
  }

  void updateTray(const HostTrayPanelModel::Inputs& in) {
    const auto newIcon = label->currentIcon();
    toolTip = HostTrayLabelModel::accessibilityText(in.isRunning, in.statusHeadline);
    if (!tray) return;
    if (newIcon != icon || tray->icon().isNull()) tray->setIcon(trayIconImage(newIcon));
    icon = newIcon;
    tray->setToolTip(qText(toolTip));
  }

  // The connected device of that client identifier, as the panel lists it.
  std::optional<HostSessionService::LiveSession> liveSession(const QString& clientID) const {
    for (const auto& live : snapshot.authorized) {
      if (qText(live.id.uuid.uuidString()) == clientID) return live;
    }
    return std::nullopt;
  }

  void makePanel() {
    QQmlComponent component(engine.get(), QUrl("qrc:/tavrel/Panel.qml"));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) {
      TavrelLogSink::emit("TavrelMac: the panel could not be made: %@", component.errorString().toStdString());
      return;
    }
    panel.reset(window);
  }

  // Reads the desktop's colour scheme off the main thread (the portal may be slow to answer);
  // the windows follow it. Without an answer they keep following the platform theme.
  void followColorScheme() {
    checkQueue->post([weak = std::weak_ptr<bool>(alive), main = main->weak(), this] {
      const auto scheme = readDesktopColorScheme();
      if (!scheme) return;
      main.post([weak, scheme, this] {
        if (auto live = weak.lock(); !live || !*live) return;
        DesignKit::setColorScheme(*engine, *scheme == DesktopColorScheme::dark    ? "dark"
                                           : *scheme == DesktopColorScheme::light ? "light"
                                                                                  : "");
      });
    });
  }

  void hidePanel() {
    if (panel) panel->hide();
  }

  void togglePanel() {
    if (!panel) return;
    if (panel->isVisible()) {
      panel->hide();
      return;
    }
    // The login state and the colour scheme are read again each time the panel opens.
    if (loginItem) loginItem->refresh();
    followColorScheme();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QRect item = tray ? tray->geometry() : QRect();
    // A StatusNotifierItem has no geometry of its own here: the panel that draws it was just
    // clicked, so the item is under the pointer.
    if ((!item.isValid() || item.isEmpty()) && tray && tray->isVisible()) item = QRect(QCursor::pos(), QSize(1, 1));
    int x = screen.right() - panel->width() - 8;
    int y = screen.top() + 8;
    if (item.isValid() && !item.isEmpty()) {
      x = item.center().x() - panel->width() / 2;
      y = item.center().y() < screen.center().y() ? item.bottom() + 4 : item.top() - panel->height() - 4;
    }
    // Whole on the screen, and clear of the desktop's panels.
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() - panel->width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() - panel->height()));
    panel->setPosition(x, y);
    panel->show();
    panel->raise();
    panel->requestActivate();
  }
};

namespace {

// What runs when the X connection broke. The toolkit says so, then ends the process with
// exit(): on the main thread when its event loop noticed (the message comes from there, just
// before), or on whichever thread its Xlib connection noticed. On the main thread the host's
// handler runs at the message; elsewhere the message only marks the loss and the exit handler runs it.
std::function<void()> whenDisplayLost;
std::atomic<bool> displayBroke{false};
QtMessageHandler previousMessageHandler = nullptr;

bool onMainThread() {
  const QCoreApplication* const app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Main thread, or at exit: runs `lost` the first time only.
void endAfterDisplayLoss() {
  if (!whenDisplayLost) return;
  auto lost = std::exchange(whenDisplayLost, nullptr);
  lost();
}

void watchForDisplayLoss(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const bool broke = text.startsWith(QStringLiteral("The X11 connection broke"));
  if (broke) displayBroke = true;
  if (previousMessageHandler) previousMessageHandler(type, context, text);
  if (broke && onMainThread()) endAfterDisplayLoss();
}

void endAtExitAfterDisplayLoss() {
  if (displayBroke) endAfterDisplayLoss();
}

}  // namespace

void DesktopShell::onDisplayLost(std::function<void()> lost) {
  whenDisplayLost = std::move(lost);
  const QtMessageHandler previous = qInstallMessageHandler(&watchForDisplayLoss);
  if (previous != &watchForDisplayLoss) previousMessageHandler = previous;
  std::atexit(&endAtExitAfterDisplayLoss);
}

void DesktopShell::displayLost() {
  TAVREL_CHECK(onMainThread(), "the display's loss is handled on the main thread");
  displayBroke = true;
  endAfterDisplayLoss();
}

void AppViewModel::openSettings() {
  requireOn(*shell_.main);
  shell_.hidePanel();
  shell_.presenter->openWindow(QtWindowPresenter::kSettingsID);
}

void AppViewModel::disconnectAll() {
  requireOn(*shell_.main);
  if (shell_.session) shell_.session->disconnectAllAtMac();
}

void AppViewModel::disconnect(const QString& clientID) {
  requireOn(*shell_.main);
  if (!shell_.session) return;
  if (const auto live = shell_.liveSession(clientID)) HostDevicesSettings::disconnectAtMac(*live, *shell_.session);
}

void AppViewModel::showDetails(const QString& clientID) {
  requireOn(*shell_.main);
  shell_.hidePanel();
  // The Devices page opens this device's details, when it knows the device's endpoint.
  if (const auto live = shell_.liveSession(clientID); live && live->phoneEndpointID) {
    shell_.presenter->navigation().deviceDetailsRequest.set(live->phoneEndpointID);
  }
  shell_.presenter->openSettings(HostWindowPresenter::SettingsTab::devices);
}

void AppViewModel::addDevice() {
  requireOn(*shell_.main);
  if (!shell_.session) return;
  shell_.snapshot = shell_.session->snapshot();
  const auto in = shell_.inputs();
  shell_.hidePanel();
  shell_.presenter->openWindow("tavrel");
  if (HostTrayPanelModel::primaryArmsPairing(in)) shell_.session->armPairingWindow();
}

void AppViewModel::setKeepActive(bool on) {
  requireOn(*shell_.main);
  if (shell_.session) shell_.session->setKeepActive(on);
}

void AppViewModel::setOpenAtLogin(bool on) {
  requireOn(*shell_.main);
  if (shell_.loginItem) (void)shell_.loginItem->setEnabled(on);
}

void AppViewModel::openHelp() {
  shell_.hidePanel();
  shell_.presenter->openWindow("help");
}
void AppViewModel::openAbout() {
  shell_.hidePanel();
  shell_.presenter->openWindow("about");
}
void AppViewModel::openArrangeDisplays() {
  shell_.hidePanel();
  shell_.presenter->openWindow("arrangeDisplays");
}

void AppViewModel::checkForUpdates() {
  requireOn(*shell_.main);
  if (shell_.updatesEnabled()) shell_.hooks.updater->checkForUpdates();
}

void AppViewModel::reportProblem() {
  requireOn(*shell_.main);
  if (!shell_.reportIsPreparing() && shell_.hooks.reportProblem) shell_.hooks.reportProblem();
}

void AppViewModel::showReportInFolder() {
  requireOn(*shell_.main);
  if (shell_.hooks.showReportInFolder) shell_.hooks.showReportInFolder();
}

void AppViewModel::quit() {
  requireOn(*shell_.main);
  shell_.hidePanel();
  if (shell_.hooks.quit) shell_.hooks.quit();
}

void AppViewModel::closePanel() { shell_.hidePanel(); }

std::unique_ptr<DesktopShell> DesktopShell::start(const std::string& displayName) {
  if (!displayAnswers(displayName)) return nullptr;
  auto impl = std::make_unique<Impl>();
  // The display answered a moment ago but may not take the toolkit's connection (a server
  // still starting, its clients full): the toolkit then falls back to drawing nowhere instead
  // of aborting the process, and the terminal stands in.
  impl->arguments = {"tavrel-host", "-platform", "xcb;offscreen", "-display", displayName};
  for (auto& argument : impl->arguments) impl->argv.push_back(argument.data());
  impl->argv.push_back(nullptr);
  impl->argc = static_cast<int>(impl->arguments.size());
  qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  loadShellResources();
  impl->app = std::make_unique<QApplication>(impl->argc, impl->argv.data());
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    TavrelLogSink::emit("TavrelMac: the display %@ did not take the windows' connection — the terminal stands in",
                        displayName);
    return nullptr;
  }
  // The windows' render thread draws through the toolkit's Xlib connection: its loss there
  // is told to the main thread like the backends' instead of ending the process on that thread.
  if (auto* x11 = impl->app->nativeInterface<QNativeInterface::QX11Application>()) {
    watchToolkitDisplayConnection(x11->display());
  }
  QApplication::setApplicationName("Tavrel");
  QApplication::setDesktopFileName("quolm.tavrel.Host");
  QApplication::setWindowIcon(QIcon(kAppIcon));
  QApplication::setQuitOnLastWindowClosed(false);
  impl->main = std::make_unique<QtMainActor>();
  impl->engine = std::make_unique<QQmlEngine>();
  DesignKit::install(*impl->engine);
  impl->viewModel = std::make_unique<AppViewModel>(*impl);
  QmlViewModels::provide(*impl->engine, "App", impl->viewModel.get());
  impl->checkThreads = std::make_unique<ThreadPool>(1);
  impl->checkQueue = impl->checkThreads->makeQueue("quolm.tavrel.setup.check");
  impl->setup = std::make_unique<SetupWindows>(*impl->engine, *impl->main, *impl->checkQueue,
                                               [displayName] { return DesktopSetupProbe::probe(displayName); });
  impl->presenter = std::make_shared<QtWindowPresenter>(*impl->main, *impl->engine);
  impl->presenter->setWillOpen([raw = impl.get()] { raw->followColorScheme(); });
  impl->followColorScheme();
  impl->livePages = std::make_unique<SettingsLivePages>(*impl->engine, *impl->main);
  impl->livePages->setDesktopChecks(*impl->checkQueue, [displayName] { return DesktopSetupProbe::probe(displayName); });
  impl->settingsPages = std::make_unique<SettingsPages>(*impl->engine, *impl->main, *impl->presenter);
  // A window that calls what its view model lacks is a fault of this build: it fails here, as
  // the windows load, not when its button is pressed.
  const QStringList unknown = QmlViewModels::unknownUses(*impl->engine);
  if (!unknown.isEmpty()) {
    TavrelLogSink::emit("TavrelMac: the windows use what their view models lack: %@", unknown.join("; ").toStdString());
  }
  TAVREL_CHECK(unknown.isEmpty(), "every use of a view model in the windows names one of its members");
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopShell::~DesktopShell() = default;

Executor& DesktopShell::mainActor() { return *impl_->main; }
std::shared_ptr<HostWindowPresenter> DesktopShell::presenter() { return impl_->presenter; }
SetupWindows& DesktopShell::setupWindows() { return *impl_->setup; }
SettingsLivePages& DesktopShell::settingsLivePages() { return *impl_->livePages; }
SettingsPages& DesktopShell::settingsPages() { return *impl_->settingsPages; }

void DesktopShell::show(std::shared_ptr<HostSessionService> session, std::shared_ptr<HostLoginItem> loginItem,
                        Hooks hooks) {
  Impl& impl = *impl_;
  requireOn(*impl.main);
  impl.session = std::move(session);
  impl.loginItem = std::move(loginItem);
  impl.hooks = std::move(hooks);
  impl.label = std::make_unique<HostTrayLabelModel>(*impl.main, [&impl] { impl.scheduleRefresh(); });

  const auto refresh = [&impl] { impl.scheduleRefresh(); };
  impl.observations.push_back(impl.session->observeSnapshot(refresh));
  if (impl.loginItem) {
    impl.observations.push_back(impl.loginItem->status().observe(refresh));
    impl.observations.push_back(impl.loginItem->lastFailure().observe(refresh));
    impl.observations.push_back(impl.loginItem->logsInAutomatically().observe(refresh));
  }
  if (impl.hooks.updater) {
    impl.observations.push_back(impl.hooks.updater->sessionInProgress().observe(refresh));
    impl.observations.push_back(impl.hooks.updater->updateWaiting().observe(refresh));
    impl.observations.push_back(impl.hooks.updater->userCheckOutcome().observe(refresh));
  }
  if (impl.hooks.reportIsPreparing) impl.observations.push_back(impl.hooks.reportIsPreparing->observe(refresh));
  if (impl.hooks.reportNotice) impl.observations.push_back(impl.hooks.reportNotice->observe(refresh));

  if (impl.hooks.support) DesignKit::provide(*impl.engine, *impl.hooks.support);
  impl.setup->bind(impl.session);
  impl.livePages->bind(impl.session, impl.presenter, &impl.presenter->navigation());
  SettingsPages::Hooks settings = impl.hooks.settings;
  settings.loginItem = impl.loginItem;
  settings.updater = impl.hooks.updater;
  settings.version = impl.hooks.version;
  impl.settingsPages->bind(impl.session, std::move(settings));
  impl.refresh();
  impl.makePanel();

  impl.tray = std::make_unique<QSystemTrayIcon>();
  impl.tray->setIcon(trayIconImage(impl.icon));
  impl.tray->setToolTip(qText(impl.toolTip));
  impl.trayMenu = std::make_unique<QMenu>();
  QObject::connect(impl.trayMenu->addAction("Show Tavrel"), &QAction::triggered, [&impl] { impl.togglePanel(); });
  QObject::connect(impl.trayMenu->addAction("Add a Device\u2026"), &QAction::triggered,
                   [&impl] { impl.viewModel->addDevice(); });
  impl.trayMenu->addSeparator();
  QObject::connect(impl.trayMenu->addAction("Quit"), &QAction::triggered, [&impl] { impl.viewModel->quit(); });
  impl.tray->setContextMenu(impl.trayMenu.get());
  QObject::connect(impl.tray.get(), &QSystemTrayIcon::activated, [&impl](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) impl.togglePanel();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    impl.tray->show();
  } else {
    TavrelLogSink::emit("TavrelMac: this desktop shows no tray item \u2014 the terminal's prompt stands in for it");
  }
  // The label's start-up task runs once the item is in place, after this step.
  impl.main->post([&impl] {
    if (impl.hooks.labelAppeared) impl.hooks.labelAppeared();
  });
}

void DesktopShell::close() {
  Impl& impl = *impl_;
  requireOn(*impl.main);
  impl.observations.clear();
  impl.setup->unbind();
  impl.livePages->unbind();
  impl.settingsPages->unbind();
  if (impl.panel) impl.panel->hide();
  if (impl.tray) impl.tray->hide();
  impl.label.reset();
  impl.session.reset();
  impl.loginItem.reset();
  impl.hooks = {};
  if (impl.engine) DesignKit::withdraw(*impl.engine);
}

void DesktopShell::watchSteps(std::function<void()> stepBegins, std::function<void()> aboutToWait) {
  Impl& impl = *impl_;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, impl.app.get(), stepBegins);
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, impl.app.get(), std::move(aboutToWait));
  impl.stamper = std::make_unique<StepStamper>(std::move(stepBegins));
  impl.app->installEventFilter(impl.stamper.get());
}

int DesktopShell::run() { return impl_->main->run(); }
void DesktopShell::stop() { impl_->main->stop(); }

std::string DesktopShell::trayIcon() const { return iconName(impl_->icon); }
std::string DesktopShell::trayToolTip() const { return impl_->toolTip; }
bool DesktopShell::trayIsVisible() const { return impl_->tray && impl_->tray->isVisible(); }
void DesktopShell::togglePanel() { impl_->togglePanel(); }
bool DesktopShell::panelIsVisible() const { return impl_->panel && impl_->panel->isVisible(); }
std::vector<std::uint8_t> DesktopShell::panelPNG() const {
  return impl_->panel ? pngOfWindow(*impl_->panel) : std::vector<std::uint8_t>{};
}

std::vector<std::string> DesktopShell::panelTexts() const {
  const auto& view = impl_->view;
  std::vector<std::string> lines{"title=" + view.statusTitle, std::string("dot=") + dotName(view.dot),
                                 "primary=" + view.primaryTitle};
  for (const auto& problem : view.problems) lines.push_back("problem=" + problem);
  for (const auto& device : view.devices) lines.push_back("device=" + device.name + " | " + device.statusLine);
  if (view.showsDisconnectAll) lines.push_back("disconnectAll");
  for (const auto& note : view.notes) lines.push_back("note=" + note);
  if (view.loginNote) lines.push_back("login=" + *view.loginNote);
  lines.push_back(std::string("openAtLogin=") + (view.openAtLogin ? "on" : "off"));
  lines.push_back(std::string("keepActive=") + (view.keepActive ? "on" : "off"));
  lines.push_back(std::string("updates=") + (impl_->updatesEnabled() ? "enabled" : "waiting"));
  for (const auto& note : impl_->updateNotes()) lines.push_back("update=" + note);
  lines.push_back("report=" + impl_->reportTitle());
  if (const auto notice = impl_->reportNotice()) lines.push_back("reportNotice=" + notice->text);
  return lines;
}

bool DesktopShell::pressPanel(const std::string& action, bool value) {
  const auto colon = action.find(':');
  if (colon == std::string::npos) return QmlViewModels::invoke(*impl_->viewModel, action, value);
  return QmlViewModels::invoke(*impl_->viewModel, action.substr(0, colon), qText(action.substr(colon + 1)));
}

void DesktopShell::setColorScheme(const std::string& scheme) { DesignKit::setColorScheme(*impl_->engine, scheme); }

std::string DesktopShell::reportNotice() const {
  const auto notice = impl_->reportNotice();
  return notice ? notice->text : std::string();
}

}  // namespace tavrel

#include "desktop_shell.moc"

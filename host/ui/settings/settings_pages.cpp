#include "host/ui/settings/settings_pages.h"

#include "base/check.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QVariantList>
#include <QVariantMap>

#include <charconv>

#include "core/models/host_app_entry.h"
#include "host/ports/session_lan_transport.h"
#include "host/services/host_login_item.h"
#include "host/session/host_session_service.h"
#include "host/session/host_session_snapshot.h"
#include "host/services/host_updater.h"
#include "host/ui/keyed_rows_model.h"
#include "host/ui/qml_view_models.h"
#include "host/ui/settings/general_settings_model.h"
#include "host/ui/settings/notifications_settings_model.h"

namespace tavrel {

namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }
QString qText(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or("")); }

QVariantMap badgeMap(const GeneralSettingsModel::Badge& badge) {
  return {{"colour", qText(badge.colour)}, {"text", qText(badge.text)}};
}

GeneralSettingsModel::LoginStatus loginStatusOf(HostLoginItem::Status status) {
  switch (status) {
    case HostLoginItem::Status::enabled: return GeneralSettingsModel::LoginStatus::enabled;
    case HostLoginItem::Status::requiresApproval: return GeneralSettingsModel::LoginStatus::requiresApproval;
    case HostLoginItem::Status::notFound: return GeneralSettingsModel::LoginStatus::notFound;
    case HostLoginItem::Status::notRegistered: break;
  }
  return GeneralSettingsModel::LoginStatus::notRegistered;
}

// The map's entries as sorted "key=value" lines; lists and maps one line per entry.
void flatten(const QString& prefix, const QVariant& value, std::vector<std::string>& lines) {
  if (value.typeId() == QMetaType::QVariantMap) {
    const QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
      flatten(prefix.isEmpty() ? it.key() : prefix + "." + it.key(), it.value(), lines);
    }
  } else if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
    for (const QVariant& entry : value.toList()) flatten(prefix, entry, lines);
  } else if (value.typeId() == QMetaType::Bool) {
    lines.push_back(prefix.toStdString() + "=" + (value.toBool() ? "on" : "off"));
  } else {
    lines.push_back(prefix.toStdString() + "=" + value.toString().toStdString());
  }
}

}  // namespace

class SettingsPagesViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap general READ general NOTIFY changed)
  Q_PROPERTY(QVariantMap notifications READ notifications NOTIFY changed)
  // The General page's problems, as a model whose rows keep their delegates across updates.
  Q_PROPERTY(QObject* generalProblems MEMBER generalProblems_ CONSTANT)
  // The one-line failure of the last button that opens another program; empty: none.
  Q_PROPERTY(QString failure READ failure NOTIFY changed)

 public:
  explicit SettingsPagesViewModel(SettingsPages::Impl& pages) : pages_(pages) {}

  QVariantMap general() const { return general_; }
  QVariantMap notifications() const { return notifications_; }
  QString failure() const { return failure_; }
  void update(QVariantMap general, QVariantMap notifications, QString failure) {
    KeyedRowsModel::setRows(*generalProblems_, general.value("problems"));
    general_ = std::move(general);
    notifications_ = std::move(notifications);
    failure_ = std::move(failure);
    Q_EMIT changed();
  }
  // The Name field's rule, asked as the draft changes.
  Q_INVOKABLE bool nameTooLong(const QString& draft) const {
    return GeneralSettingsModel::nameTooLong(draft.toStdString());
  }

  // General.
  Q_INVOKABLE void generalShown();
  Q_INVOKABLE void setCurtain(bool on);
  Q_INVOKABLE void setBlockInput(bool on);
  Q_INVOKABLE void setHideNames(bool on);
  Q_INVOKABLE void setKeepSilent(bool on);
  Q_INVOKABLE void setKeepActive(bool on);
  Q_INVOKABLE void dismissKeepActiveOffer();
  Q_INVOKABLE void acceptKeepActiveOffer();
  Q_INVOKABLE void setOpenAtLogin(bool on);
  Q_INVOKABLE void setUp();
  Q_INVOKABLE void openFirewallSettings();
  Q_INVOKABLE void openStartupSettings();
  Q_INVOKABLE void commitName(const QString& draft);
  Q_INVOKABLE void setKind(int selection);
  Q_INVOKABLE void selectScreen(double displayID);
  Q_INVOKABLE void setCheckAutomatically(bool on);
  Q_INVOKABLE void checkForUpdates();
  // Notifications.
  Q_INVOKABLE void notificationsShown();
  Q_INVOKABLE void setForwarding(bool on);
  Q_INVOKABLE void setFocusPark(bool on);
  Q_INVOKABLE void setNotifyOnConnect(bool on);
  Q_INVOKABLE void openNotificationSettings();
  // The failure line goes, as its close button asks.
  Q_INVOKABLE void dismissFailure();

 Q_SIGNALS:
  void changed();

 private:
  SettingsPages::Impl& pages_;
  QVariantMap general_;
  QVariantMap notifications_;
  QString failure_;
  QObject* generalProblems_ = KeyedRowsModel::make(*this, "");
};

struct SettingsPages::Impl {
  Executor& main;
  HostWindowPresenter& presenter;
  std::unique_ptr<SettingsPagesViewModel> viewModel;
  std::shared_ptr<HostSessionService> session;
  Hooks hooks;
  std::vector<TrackedObservation> observations;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool refreshPending = false;
  HostSessionSnapshot snapshot;
  std::string failure;

  Impl(Executor& mainActor, HostWindowPresenter& windows)
      : main(mainActor), presenter(windows), viewModel(std::make_unique<SettingsPagesViewModel>(*this)) {}
  ~Impl() { *alive = false; }

  void scheduleRefresh() {
    if (refreshPending || !session) return;
    refreshPending = true;
    main.post([this, weak = std::weak_ptr<bool>(alive)] {
      if (auto live = weak.lock(); !live || !*live) return;
      refreshPending = false;
      refresh();
    });
  }

  void observe() {
    const auto again = [this] { scheduleRefresh(); };
    observations.push_back(session->observeSnapshot(again));
    if (hooks.loginItem) {
      observations.push_back(hooks.loginItem->status().observe(again));
      observations.push_back(hooks.loginItem->lastFailure().observe(again));
      observations.push_back(hooks.loginItem->logsInAutomatically().observe(again));
    }
    if (hooks.updater) {
      observations.push_back(hooks.updater->automaticChecksEnabled().observe(again));
      observations.push_back(hooks.updater->updateWaiting().observe(again));
      observations.push_back(hooks.updater->sessionInProgress().observe(again));
    }
  }

  GeneralSettingsModel::LoginFacts loginFacts() const {
    GeneralSettingsModel::LoginFacts facts;
    if (!hooks.loginItem) return facts;
    facts.status = loginStatusOf(hooks.loginItem->status().get());
    facts.lastFailure = hooks.loginItem->lastFailure().get();
    facts.logsInAutomatically = hooks.loginItem->logsInAutomatically().get();
    return facts;
  }

  QVariantMap general() const {
    const auto& s = snapshot;
    QVariantMap page;
    page["offerVisible"] = s.keepActiveOfferVisible;
    page["offerTitle"] = qText(std::string(GeneralSettingsModel::kKeepActiveOfferTitle));

    // The status card.
    const auto& health = s.health;
    page["macName"] = qText(s.customHostDisplayName.value_or(s.localName));
    page["wifiBadge"] = badgeMap(GeneralSettingsModel::badge("Wi‑Fi", health.wifi));
    page["remoteBadge"] = badgeMap(GeneralSettingsModel::badge("Remote", health.remote));
    std::vector<std::string> names;
    for (const auto& live : s.authorized) names.push_back(live.displayName);
    page["summary"] = qText(GeneralSettingsModel::connectedSummary(names));
    QStringList problems;
    for (const auto& row : GeneralSettingsModel::problemRows(health)) problems.push_back(qText(row));
    page["problems"] = problems;
    page["showsFinishSetup"] = !(s.hasScreenRecording && s.hasAccessibility);
    page["showsLocalNetwork"] = s.isRunning && health.localNetworkOff;

    // When a Device Connects.
    page["hideScreen"] = QVariantMap{
        {"on", s.isCurtainEnabled},
        {"caption", qText(GeneralSettingsModel::hideScreenCaption(s.isCurtainEnabled, s.isCurtainAwaitingFirstPeer,
                                                                  s.anyPeerAuthorized))},
        {"info", qText(GeneralSettingsModel::hideScreenInfo())}};
    page["blockInput"] = QVariantMap{{"on", s.lockLocalInputUnderCurtain},
                                     {"enabled", s.hasAccessibility},
                                     {"caption", qText(GeneralSettingsModel::blockInputCaption(s.hasAccessibility))},
                                     {"info", qText(GeneralSettingsModel::blockInputInfo())}};
    page["hideNames"] = QVariantMap{{"on", s.curtainHidesDeviceNames},
                                    {"info", qText(std::string(GeneralSettingsModel::kHideNamesInfo))}};
    page["keepSilent"] = QVariantMap{
        {"on", s.hostMuted},
        {"caption", qText(GeneralSettingsModel::keepSilentCaption(s.hostMuted, s.isMuteAwaitingFirstPeer))}};
    page["muteNote"] = qText(s.muteNote);

    // Stay Reachable.
    GeneralSettingsModel::PowerFacts power;
    power.keepActive = s.keepActive;
    power.keepActiveHeld = !hooks.isKeepActiveHeld || hooks.isKeepActiveHeld();
    power.isRunning = s.isRunning;
    power.hasInternalBattery = hooks.hasInternalBattery && hooks.hasInternalBattery();
    power.isOnACPower = !hooks.isOnACPower || hooks.isOnACPower();
    if (hooks.wakeOnNetwork) power.wakeOnNetwork = hooks.wakeOnNetwork();
    page["keepActive"] = QVariantMap{{"on", power.keepActive},
                                     {"caption", qText(GeneralSettingsModel::keepActiveCaption(power))},
                                     {"unavailable", power.keepActive && power.isRunning && !power.keepActiveHeld},
                                     {"info", qText(std::string(GeneralSettingsModel::kKeepActiveInfo))}};
    const auto login = loginFacts();
    page["openAtLogin"] =
        QVariantMap{{"on", login.status == GeneralSettingsModel::LoginStatus::enabled},
                    {"caption", qText(GeneralSettingsModel::openAtLoginCaption(login))},
                    {"failed", login.lastFailure.has_value()},
                    {"info", qText(GeneralSettingsModel::openAtLoginInfo(login.logsInAutomatically))}};
    page["showsLoginApproval"] = GeneralSettingsModel::showsLoginApproval(login) && hooks.openStartupSettings;

    // This Computer.
    const auto& displays = s.captureDisplayChoices;
    page["thisMacInfo"] = qText(GeneralSettingsModel::thisMacInfo(displays.size()));
    page["customName"] = qText(s.customHostDisplayName);
    page["computerName"] = qText(s.localName);
    page["kind"] = static_cast<int>(hostMacKindSelection(s.hostMacKindOverride));
    QStringList kinds;
    for (const auto selection : allHostMacKindSelections) kinds.push_back(qText(std::string(title(selection))));
    page["kinds"] = kinds;
    QVariantList screens;
    int activeScreen = -1;
    for (const auto& display : displays) {
      if (display.isActive && activeScreen < 0) activeScreen = static_cast<int>(screens.size());
      screens.push_back(QVariantMap{{"id", static_cast<double>(display.displayID)}, {"label", qText(display.menuLabel())}});
    }
    page["screens"] = screens;
    page["activeScreen"] = activeScreen;
    const auto waiting = hooks.updater ? hooks.updater->updateWaiting().get() : std::nullopt;
    page["versionLine"] = qText(GeneralSettingsModel::versionLine(waiting, hooks.version));
    page["checkAutomaticallyHelp"] = qText(std::string(GeneralSettingsModel::kCheckAutomaticallyHelp));
    page["checkAutomatically"] = hooks.updater && hooks.updater->automaticChecksEnabled().get();
    page["canCheck"] = hooks.updater && !hooks.updater->sessionInProgress().get();
    return page;
  }

  QVariantMap notifications() const {
    const auto& s = snapshot;
    const bool readable = s.notificationsReadable;
    const bool forwarding = s.forwardingEnabled;
    const bool notify = s.notifyOnConnect;
    const auto authorization = s.notificationAuthorization;
    QVariantMap page;
    page["forwarding"] = QVariantMap{
        {"on", forwarding},
        {"enabled", readable},
        {"caption", qText(NotificationsSettingsModel::forwardingCaption(readable, forwarding, s.forwardingHasRoute))}};
    page["readable"] = readable;
    page["fullDiskAccessInfo"] = qText(NotificationsSettingsModel::fullDiskAccessInfo(readable));
    page["forwardingInfo"] = qText(std::string(NotificationsSettingsModel::kForwardingInfo));
    page["focusPark"] = QVariantMap{{"on", s.focusParkEnabled},
                                    {"enabled", forwarding},
                                    {"info", qText(std::string(NotificationsSettingsModel::kFocusParkInfo))}};
    page["notifyOnConnect"] =
        QVariantMap{{"on", notify},
                    {"caption", qText(NotificationsSettingsModel::notifyOnConnectCaption(notify, authorization))},
                    {"orange", NotificationsSettingsModel::notificationsRefused(notify, authorization)},
                    {"info", qText(std::string(NotificationsSettingsModel::kNotifyOnConnectInfo))}};
    page["refused"] = NotificationsSettingsModel::notificationsRefused(notify, authorization);
    return page;
  }

  void refresh() {
    if (!session) return;
    snapshot = session->snapshot();
    viewModel->update(general(), notifications(), qText(failure));
  }

  // Runs one operation of a control; the forwarder and the focus park are not observable, and
  // the Name field reads back what was stored at once: the pages are rebuilt before it returns.
  template <class F>
  void run(F operation) {
    requireOn(main);
    if (!session) return;
    operation(*session);
    refresh();
  }

  void commitName(const std::string& draft) {
    if (GeneralSettingsModel::nameTooLong(draft)) return;
    session->setCustomHostDisplayName(draft);
  }
};

void SettingsPagesViewModel::generalShown() {
  pages_.run([this](HostSessionService&) {
    if (pages_.hooks.loginItem) pages_.hooks.loginItem->refresh();
  });
}
void SettingsPagesViewModel::setCurtain(bool on) {
  pages_.run([on](HostSessionService& s) { s.setCurtain(on, std::nullopt); });
}
void SettingsPagesViewModel::setBlockInput(bool on) {
  pages_.run([this, on](HostSessionService& s) {
    if (pages_.snapshot.hasAccessibility) s.setLockLocalInputUnderCurtain(on);
  });
}
void SettingsPagesViewModel::setHideNames(bool on) {
  pages_.run([on](HostSessionService& s) { s.setCurtainHidesDeviceNames(on); });
}
void SettingsPagesViewModel::setKeepSilent(bool on) {
  pages_.run([on](HostSessionService& s) {
    s.setHostMute(on, std::nullopt, std::string(HostSessionService::kHostHolderName));
  });
}
void SettingsPagesViewModel::setKeepActive(bool on) {
  pages_.run([on](HostSessionService& s) { s.setKeepActive(on); });
}
void SettingsPagesViewModel::dismissKeepActiveOffer() {
  pages_.run([](HostSessionService& s) { s.dismissKeepActiveOffer(); });
}
void SettingsPagesViewModel::acceptKeepActiveOffer() {
  pages_.run([](HostSessionService& s) { s.acceptKeepActiveOffer(); });
}
void SettingsPagesViewModel::setOpenAtLogin(bool on) {
  pages_.run([this, on](HostSessionService&) {
    if (pages_.hooks.loginItem) (void)pages_.hooks.loginItem->setEnabled(on);
  });
}
void SettingsPagesViewModel::setUp() {
  pages_.run([this](HostSessionService& s) {
    pages_.presenter.openWindow("tavrel");
    if (pages_.snapshot.isRunning && !pages_.snapshot.pairingEnrollmentActive) s.armPairingWindow();
  });
}
void SettingsPagesViewModel::openFirewallSettings() {
  pages_.run([this](HostSessionService& s) {
    pages_.failure = s.openSettingsPane(SettingsPane::firewall)
                         ? std::string()
                         : std::string(GeneralSettingsModel::kNoFirewallSettings);
  });
}
void SettingsPagesViewModel::openStartupSettings() {
  pages_.run([this](HostSessionService&) {
    const bool opened = pages_.hooks.openStartupSettings && pages_.hooks.openStartupSettings();
    pages_.failure = opened ? std::string() : std::string(GeneralSettingsModel::kNoStartupSettings);
  });
}
void SettingsPagesViewModel::commitName(const QString& draft) {
  pages_.run([this, draft = draft.toStdString()](HostSessionService&) { pages_.commitName(draft); });
}
void SettingsPagesViewModel::setKind(int selection) {
  pages_.run([selection](HostSessionService& s) {
    if (const auto kind = hostMacKindSelectionFromRawValue(selection)) s.setHostMacKindOverride(overrideKind(*kind));
  });
}
void SettingsPagesViewModel::selectScreen(double displayID) {
  pages_.run([displayID](HostSessionService& s) { s.selectDisplay(static_cast<std::uint32_t>(displayID), std::nullopt); });
}
void SettingsPagesViewModel::setCheckAutomatically(bool on) {
  pages_.run([this, on](HostSessionService&) {
    if (pages_.hooks.updater) pages_.hooks.updater->setAutomaticChecks(on);
  });
}
void SettingsPagesViewModel::checkForUpdates() {
  pages_.run([this](HostSessionService&) {
    if (pages_.hooks.updater && !pages_.hooks.updater->sessionInProgress().get()) pages_.hooks.updater->checkForUpdates();
  });
}
void SettingsPagesViewModel::notificationsShown() {
  pages_.run([](HostSessionService& s) { s.refreshNotificationSettings(); });
}
void SettingsPagesViewModel::setForwarding(bool on) {
  pages_.run([this, on](HostSessionService&) {
    if (pages_.snapshot.notificationsReadable && pages_.hooks.setForwardingEnabled) pages_.hooks.setForwardingEnabled(on);
  });
}
void SettingsPagesViewModel::setFocusPark(bool on) {
  pages_.run([on](HostSessionService& s) { s.setNotificationFocusPark(on); });
}
void SettingsPagesViewModel::setNotifyOnConnect(bool on) {
  pages_.run([on](HostSessionService& s) { s.setNotifyOnConnect(on); });
}
void SettingsPagesViewModel::openNotificationSettings() {
  pages_.run([this](HostSessionService& s) {
    pages_.failure = s.openSettingsPane(SettingsPane::notifications)
                         ? std::string()
                         : std::string(NotificationsSettingsModel::kNoNotificationSettings);
  });
}
void SettingsPagesViewModel::dismissFailure() {
  pages_.run([this](HostSessionService&) { pages_.failure.clear(); });
}

SettingsPages::SettingsPages(QQmlEngine& engine, Executor& mainActor, HostWindowPresenter& presenter)
    : impl_(std::make_unique<Impl>(mainActor, presenter)) {
  QmlViewModels::provide(engine, "SettingsPages", impl_->viewModel.get());
}

SettingsPages::~SettingsPages() = default;

void SettingsPages::bind(std::shared_ptr<HostSessionService> session, Hooks hooks) {
  Impl& impl = *impl_;
  requireOn(impl.main);
  impl.session = std::move(session);
  impl.hooks = std::move(hooks);
  impl.observe();
  impl.refresh();
}

void SettingsPages::unbind() {
  Impl& impl = *impl_;
  requireOn(impl.main);
  impl.observations.clear();
  impl.session.reset();
  impl.hooks = {};
}

std::vector<std::string> SettingsPages::texts(const std::string& page) const {
  std::vector<std::string> lines;
  if (!impl_->session) return lines;
  impl_->snapshot = impl_->session->snapshot();
  flatten({}, page == "notifications" ? impl_->notifications() : impl_->general(), lines);
  if (!impl_->failure.empty()) lines.push_back("failure=" + impl_->failure);
  return lines;
}

bool SettingsPages::press(const std::string& action, const std::string& value) {
  QVariant argument = QString::fromStdString(value);
  double number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (action == "commitName" || value.empty() || error != std::errc() || end != value.data() + value.size()) {
    // A text, or nothing.
  } else if (value == "1" || value == "0") {
    argument = value == "1";
  } else {
    argument = number;
  }
  return QmlViewModels::invoke(*impl_->viewModel, action, argument);
}

}  // namespace tavrel

#include "settings_pages.moc"

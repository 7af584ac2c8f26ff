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
#include "host/ui/host_updater.h"
#include "host/ui/keyed_rows_model.h"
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

class SettingsBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap general READ general NOTIFY changed)
  Q_PROPERTY(QVariantMap notifications READ notifications NOTIFY changed)
  // The General page's problems, as a model whose rows keep their delegates across updates.
  Q_PROPERTY(QObject* generalProblems MEMBER generalProblems_ CONSTANT)

 public:
  std::function<void(const QString&, const QVariant&)> onAct;

  QVariantMap general() const { return general_; }
  QVariantMap notifications() const { return notifications_; }
  void update(QVariantMap general, QVariantMap notifications) {
    KeyedRowsModel::setRows(*generalProblems_, general.value("problems"));
    general_ = std::move(general);
    notifications_ = std::move(notifications);
    Q_EMIT changed();
  }
  Q_INVOKABLE void act(const QString& action, const QVariant& value = QVariant()) {
    if (onAct) onAct(action, value);
  }
  // The Name field's rule, asked as the draft changes.
  Q_INVOKABLE bool nameTooLong(const QString& draft) const {
    return GeneralSettingsModel::nameTooLong(draft.toStdString());
  }

 Q_SIGNALS:
  void changed();

 private:
  QVariantMap general_;
  QVariantMap notifications_;
  QObject* generalProblems_ = KeyedRowsModel::make(*this, "");
};

struct SettingsPages::Impl {
  Executor& main;
  HostWindowPresenter& presenter;
  std::unique_ptr<SettingsBridge> bridge = std::make_unique<SettingsBridge>();
  std::shared_ptr<HostSessionService> session;
  Hooks hooks;
  std::vector<TrackedObservation> observations;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool refreshPending = false;

  Impl(Executor& mainActor, HostWindowPresenter& windows) : main(mainActor), presenter(windows) {}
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
    auto& s = *session;
    const auto again = [this] { scheduleRefresh(); };
    for (const auto* tracked : {&s.isCurtainEnabled, &s.isCurtainAwaitingFirstPeer, &s.muteHostHeld,
                                &s.isMuteAwaitingFirstPeer, &s.keepActiveOfferVisible, &s.isRunning,
                                &s.pairingEnrollmentActive}) {
      observations.push_back(tracked->observe(again));
    }
    for (const auto* tracked : {&s.lockLocalInputUnderCurtain(), &s.curtainHidesDeviceNames(), &s.keepActive(),
                                &s.notifyOnConnect()}) {
      observations.push_back(tracked->observe(again));
    }
    observations.push_back(s.muteRemoteHolders.observe(again));
    observations.push_back(s.muteNote.observe(again));
    observations.push_back(s.liveSessions.observe(again));
    observations.push_back(s.lanTransportState.observe(again));
    observations.push_back(s.p2pTransportState.observe(again));
    observations.push_back(s.p2pRelayReach.observe(again));
    observations.push_back(s.localNetworkSeenWorking.observe(again));
    observations.push_back(s.mediaPathProblem.observe(again));
    observations.push_back(s.customHostDisplayName.observe(again));
    observations.push_back(s.hostMacKindOverride.observe(again));
    observations.push_back(s.availableCaptureDisplays.observe(again));
    observations.push_back(s.activeCaptureDisplayName.observe(again));
    observations.push_back(s.notificationAuthorization.observe(again));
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

  std::string localName() const {
    return session->lanNetwork ? session->lanNetwork->localMacName() : std::string(SessionLANTransport::kFallbackName);
  }

  QVariantMap general() const {
    auto& s = *session;
    QVariantMap page;
    page["offerVisible"] = s.keepActiveOfferVisible.get();
    page["offerTitle"] = qText(std::string(GeneralSettingsModel::kKeepActiveOfferTitle));

    // The status card.
    const auto health = s.connectionHealth();
    page["macName"] = qText(s.customHostDisplayName.get().value_or(localName()));
    page["wifiBadge"] = badgeMap(GeneralSettingsModel::badge("Wi‑Fi", health.wifi));
    page["remoteBadge"] = badgeMap(GeneralSettingsModel::badge("Remote", health.remote));
    std::vector<std::string> names;
    for (const auto& live : s.authorizedSessions()) names.push_back(live.displayName);
    page["summary"] = qText(GeneralSettingsModel::connectedSummary(names));
    QStringList problems;
    for (const auto& row : GeneralSettingsModel::problemRows(health)) problems.push_back(qText(row));
    page["problems"] = problems;
    const bool hasAccessibility = s.permissions->hasAccessibility();
    page["showsFinishSetup"] = !(s.permissions->hasScreenRecording() && hasAccessibility);
    page["showsLocalNetwork"] = s.isRunning.get() && health.localNetworkOff;

    // When a Device Connects.
    page["hideScreen"] = QVariantMap{
        {"on", s.isCurtainEnabled.get()},
        {"caption", qText(GeneralSettingsModel::hideScreenCaption(s.isCurtainEnabled.get(),
                                                                  s.isCurtainAwaitingFirstPeer.get(),
                                                                  !s.peerAuthorizedLookup().empty()))},
        {"info", qText(GeneralSettingsModel::hideScreenInfo())}};
    page["blockInput"] = QVariantMap{{"on", s.lockLocalInputUnderCurtain().get()},
                                     {"enabled", hasAccessibility},
                                     {"caption", qText(GeneralSettingsModel::blockInputCaption(hasAccessibility))},
                                     {"info", qText(GeneralSettingsModel::blockInputInfo())}};
    page["hideNames"] = QVariantMap{{"on", s.curtainHidesDeviceNames().get()},
                                    {"info", qText(std::string(GeneralSettingsModel::kHideNamesInfo))}};
    const bool muted = s.muteHolderName().has_value();
    page["keepSilent"] = QVariantMap{
        {"on", muted},
        {"caption", qText(GeneralSettingsModel::keepSilentCaption(muted, s.isMuteAwaitingFirstPeer.get()))}};
    page["muteNote"] = qText(s.muteNote.get());

    // Stay Reachable.
    GeneralSettingsModel::PowerFacts power;
    power.keepActive = s.keepActive().get();
    power.isRunning = s.isRunning.get();
    power.hasInternalBattery = hooks.hasInternalBattery && hooks.hasInternalBattery();
    power.isOnACPower = !hooks.isOnACPower || hooks.isOnACPower();
    if (hooks.wakeOnNetwork) power.wakeOnNetwork = hooks.wakeOnNetwork();
    page["keepActive"] = QVariantMap{{"on", power.keepActive},
                                     {"caption", qText(GeneralSettingsModel::keepActiveCaption(power))},
                                     {"info", qText(std::string(GeneralSettingsModel::kKeepActiveInfo))}};
    const auto login = loginFacts();
    page["openAtLogin"] =
        QVariantMap{{"on", login.status == GeneralSettingsModel::LoginStatus::enabled},
                    {"caption", qText(GeneralSettingsModel::openAtLoginCaption(login))},
                    {"failed", login.lastFailure.has_value()},
                    {"info", qText(GeneralSettingsModel::openAtLoginInfo(login.logsInAutomatically))}};
    page["showsLoginApproval"] = GeneralSettingsModel::showsLoginApproval(login);

    // This Computer.
    const auto displays = s.captureDisplayChoices();
    page["thisMacInfo"] = qText(GeneralSettingsModel::thisMacInfo(displays.size()));
    page["customName"] = qText(s.customHostDisplayName.get());
    page["computerName"] = qText(localName());
    page["kind"] = static_cast<int>(hostMacKindSelection(s.hostMacKindOverride.get()));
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
    auto& s = *session;
    auto& forwarder = *s.notificationForwarding;
    // The store is probed afresh each time the page is built.
    const bool readable = forwarder.openDatabase();
    const bool forwarding = forwarder.isEnabled();
    const bool hasRoute = forwarder.pushRoutes && !forwarder.pushRoutes().empty();
    const bool notify = s.notifyOnConnect().get();
    const auto authorization = s.notificationAuthorization.get();
    QVariantMap page;
    page["forwarding"] =
        QVariantMap{{"on", forwarding},
                    {"enabled", readable},
                    {"caption", qText(NotificationsSettingsModel::forwardingCaption(readable, forwarding, hasRoute))}};
    page["readable"] = readable;
    page["fullDiskAccessInfo"] = qText(NotificationsSettingsModel::fullDiskAccessInfo(readable));
    page["forwardingInfo"] = qText(std::string(NotificationsSettingsModel::kForwardingInfo));
    page["focusPark"] = QVariantMap{{"on", s.notificationFocusPark->isEnabled()},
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
    bridge->update(general(), notifications());
  }

  void commitName(const std::string& draft) {
    if (GeneralSettingsModel::nameTooLong(draft)) return;
    session->setCustomHostDisplayName(draft);
  }

  void act(const std::string& name, const QVariant& value) {
    requireOn(main);
    if (!session) return;
    auto& s = *session;
    const bool on = value.toBool();
    if (name == "curtain") {
      s.setCurtain(on, std::nullopt);
    } else if (name == "blockInput") {
      if (s.permissions->hasAccessibility()) s.setLockLocalInputUnderCurtain(on);
    } else if (name == "hideNames") {
      s.setCurtainHidesDeviceNames(on);
    } else if (name == "keepSilent") {
      s.setHostMute(on, std::nullopt, std::string(HostSessionService::kHostHolderName));
    } else if (name == "keepActive") {
      s.setKeepActive(on);
    } else if (name == "offerNotNow") {
      s.keepActiveOfferVisible.set(false);
    } else if (name == "offerKeepActive") {
      s.acceptKeepActiveOffer();
    } else if (name == "openAtLogin") {
      if (hooks.loginItem) (void)hooks.loginItem->setEnabled(on);
    } else if (name == "setUp") {
      presenter.openWindow("tavrel");
      if (s.isRunning.get() && !s.pairingEnrollmentActive.get()) s.armPairingWindow();
    } else if (name == "openPrivacy") {
      if (hooks.openPrivacySettings) hooks.openPrivacySettings();
    } else if (name == "generalShown") {
      if (hooks.loginItem) hooks.loginItem->refresh();
    } else if (name == "commitName") {
      commitName(value.toString().toStdString());
    } else if (name == "kind") {
      if (const auto selection = hostMacKindSelectionFromRawValue(value.toLongLong())) {
        s.setHostMacKindOverride(overrideKind(*selection));
      }
    } else if (name == "display") {
      s.selectDisplay(static_cast<std::uint32_t>(value.toDouble()), std::nullopt);
    } else if (name == "checkAutomatically") {
      if (hooks.updater) hooks.updater->setAutomaticChecks(on);
    } else if (name == "checkForUpdates") {
      if (hooks.updater && !hooks.updater->sessionInProgress().get()) hooks.updater->checkForUpdates();
    } else if (name == "notificationsShown") {
      s.refreshNotificationSettings();
    } else if (name == "forwarding") {
      if (s.notificationForwarding->openDatabase() && hooks.setForwardingEnabled) hooks.setForwardingEnabled(on);
    } else if (name == "focusPark") {
      if (s.notificationForwarding->isEnabled()) s.notificationFocusPark->setEnabled(on, true);
    } else if (name == "notifyOnConnect") {
      s.setNotifyOnConnect(on);
    } else if (name == "openNotificationSettings") {
      s.openNotificationSettings();
    }
    // The forwarder and the focus park are not observable, and the Name field reads back what
    // was stored at once: every action rebuilds the pages before it returns.
    refresh();
  }
};

SettingsPages::SettingsPages(QQmlEngine& engine, Executor& mainActor, HostWindowPresenter& presenter)
    : impl_(std::make_unique<Impl>(mainActor, presenter)) {
  engine.rootContext()->setContextProperty("settings", impl_->bridge.get());
}

SettingsPages::~SettingsPages() = default;

void SettingsPages::bind(std::shared_ptr<HostSessionService> session, Hooks hooks) {
  Impl& impl = *impl_;
  requireOn(impl.main);
  impl.session = std::move(session);
  impl.hooks = std::move(hooks);
  impl.bridge->onAct = [&impl](const QString& action, const QVariant& value) { impl.act(action.toStdString(), value); };
  impl.observe();
  impl.refresh();
}

void SettingsPages::unbind() {
  Impl& impl = *impl_;
  requireOn(impl.main);
  impl.observations.clear();
  impl.bridge->onAct = nullptr;
  impl.session.reset();
  impl.hooks = {};
}

std::vector<std::string> SettingsPages::texts(const std::string& page) const {
  std::vector<std::string> lines;
  if (!impl_->session) return lines;
  flatten({}, page == "notifications" ? impl_->notifications() : impl_->general(), lines);
  return lines;
}

void SettingsPages::press(const std::string& action, const std::string& value) {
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
  impl_->act(action, argument);
}

}  // namespace tavrel

#include "settings_pages.moc"

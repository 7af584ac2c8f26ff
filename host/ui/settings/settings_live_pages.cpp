#include "host/ui/settings/settings_live_pages.h"

#include "base/check.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QVariantMap>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/capture_services.h"
#include "host/ports/media_services.h"
#include "host/ports/presence_services.h"
#include "host/ports/session_lan_transport.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"
#include "host/ui/keyed_rows_model.h"
#include "host/ui/settings/host_device_details_sheet.h"
#include "host/ui/settings/host_devices_settings.h"
#include "host/ui/settings/host_diagnostics_settings.h"
#include "host/ui/settings/host_privacy_settings.h"
#include "host/ui/settings/host_remote_path_rows.h"
#include "host/ui/settings/host_settings_navigation.h"

namespace tavrel {

namespace {

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const char* tintName(HostDevicesSettings::Disc::Tint tint) {
  switch (tint) {
    case HostDevicesSettings::Disc::Tint::wifi: return "wifi";
    case HostDevicesSettings::Disc::Tint::remote: return "remote";
    case HostDevicesSettings::Disc::Tint::secondary: break;
  }
  return "secondary";
}

const char* stateName(HostPrivacySettings::State state) {
  switch (state) {
    case HostPrivacySettings::State::granted: return "granted";
    case HostPrivacySettings::State::refused: return "refused";
    case HostPrivacySettings::State::unknown: return "unknown";
    case HostPrivacySettings::State::missing: break;
  }
  return "missing";
}

enum Page : unsigned { kDevices = 1, kPrivacy = 2, kDiagnostics = 4, kAll = 7 };

}  // namespace

// The lists the tabs show are models whose rows keep their delegates across updates (the
// tabs lay their rows out while the lists change); the maps hold the rest, and the lists too
// for texts().
class LivePagesBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(QVariantMap details READ details NOTIFY detailsChanged)
  Q_PROPERTY(QVariantMap privacy READ privacy NOTIFY privacyChanged)
  Q_PROPERTY(QVariantMap diagnostics READ diagnostics NOTIFY diagnosticsChanged)
  Q_PROPERTY(QObject* connectedDevices MEMBER connectedDevices_ CONSTANT)
  Q_PROPERTY(QObject* otherDevices MEMBER otherDevices_ CONSTANT)
  Q_PROPERTY(QObject* usingNow MEMBER usingNow_ CONSTANT)
  Q_PROPERTY(QObject* privacyRows MEMBER privacyRows_ CONSTANT)
  Q_PROPERTY(QObject* tiles MEMBER tiles_ CONSTANT)
  Q_PROPERTY(QObject* remoteRows MEMBER remoteRows_ CONSTANT)

 public:
  std::function<void(const QString&, const QString&)> onAct;

  QVariantMap devices() const { return devices_; }
  QVariantMap details() const { return details_; }
  QVariantMap privacy() const { return privacy_; }
  QVariantMap diagnostics() const { return diagnostics_; }
  void setDevices(QVariantMap devices, QVariantMap details) {
    KeyedRowsModel::setRows(*connectedDevices_, devices.value("connected"));
    KeyedRowsModel::setRows(*otherDevices_, devices.value("notConnected"));
    KeyedRowsModel::setRows(*usingNow_, details.value("usingNow"));
    if (replace(devices_, std::move(devices))) Q_EMIT devicesChanged();
    if (replace(details_, std::move(details))) Q_EMIT detailsChanged();
  }
  void setPrivacy(QVariantMap privacy) {
    KeyedRowsModel::setRows(*privacyRows_, privacy.value("rows"));
    if (replace(privacy_, std::move(privacy))) Q_EMIT privacyChanged();
  }
  void setDiagnostics(QVariantMap diagnostics) {
    KeyedRowsModel::setRows(*tiles_, diagnostics.value("tiles"));
    KeyedRowsModel::setRows(*remoteRows_, diagnostics.value("remoteRows"));
    if (replace(diagnostics_, std::move(diagnostics))) Q_EMIT diagnosticsChanged();
  }
  Q_INVOKABLE void act(const QString& action, const QString& value = QString()) {
    if (onAct) onAct(action, value);
  }

 Q_SIGNALS:
  void devicesChanged();
  void detailsChanged();
  void privacyChanged();
  void diagnosticsChanged();

 private:
  // Whether `to` differs from `map`, which it replaces: a page unchanged notifies nothing.
  static bool replace(QVariantMap& map, QVariantMap to) {
    const bool changed = map != to;
    map = std::move(to);
    return changed;
  }

  QVariantMap devices_, details_, privacy_, diagnostics_;
  QObject* connectedDevices_ = KeyedRowsModel::make(*this, "id");
  QObject* otherDevices_ = KeyedRowsModel::make(*this, "id");
  QObject* usingNow_ = KeyedRowsModel::make(*this, "label");
  QObject* privacyRows_ = KeyedRowsModel::make(*this, "key");
  QObject* tiles_ = KeyedRowsModel::make(*this, "title");
  QObject* remoteRows_ = KeyedRowsModel::make(*this, "label");
};

struct SettingsLivePages::Impl {
  Executor& main;
  std::unique_ptr<LivePagesBridge> bridge = std::make_unique<LivePagesBridge>();
  std::shared_ptr<HostSessionService> session;
  std::shared_ptr<HostWindowPresenter> presenter;
  HostSettingsNavigation* navigation = nullptr;
  std::vector<TrackedObservation> observations;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  unsigned dirty = 0;
  bool devicesShown = false;
  // The desktop's checks for the Privacy tab, as in the Add a Device window: run on the
  // background executor when the tab shows; only the latest run's answer is taken.
  Executor* checkExecutor = nullptr;
  std::function<AddDeviceWindowModel::DesktopChecks()> probe;
  AddDeviceWindowModel::DesktopChecks checks;
  bool checking = false;
  bool checkedOnce = false;
  std::uint64_t checkGeneration = 0;
  std::optional<std::string> detailsFor;
  TimerHandle tick;

  explicit Impl(Executor& mainActor) : main(mainActor) {}
  ~Impl() {
    *alive = false;
    tick.cancel();
  }

  template <class F>
  Closure guarded(F body) {
    return [weak = std::weak_ptr<bool>(alive), body = std::move(body)]() mutable {
      if (auto live = weak.lock(); live && *live) body();
    };
  }

  // Changes are gathered and each page is rebuilt once on the next turn of the main actor.
  void scheduleRefresh(unsigned pages) {
    if (!session) return;
    const bool posted = dirty != 0;
    dirty |= pages;
    if (posted) return;
    main.post(guarded([this] { refreshNow(); }));
  }

  void refreshNow() {
    const unsigned pages = std::exchange(dirty, 0);
    if (!session) return;
    if (pages & kDevices) refreshDevices();
    if (pages & kPrivacy) refreshPrivacy();
    if (pages & kDiagnostics) refreshDiagnostics();
  }

  const std::vector<TrustedPhoneStore::Entry>& entries() const { return session->trustedPhones().entries().get(); }

  // ------------------------------------------------------------------------------ Devices
  void refreshDevices() {
    auto& s = *session;
    const auto sections = HostDevicesSettings::sections(entries(), s.authorizedSessions(), main.clock().wallNow());
    const auto rows = [](const std::vector<HostDevicesSettings::Row>& list) {
      QVariantList out;
      for (const auto& row : list) {
        out.push_back(QVariantMap{{"id", qText(row.entry.phoneEndpointID)},
                                  {"name", qText(row.entry.displayName)},
                                  {"subtitle", qText(row.subtitle.value_or(""))},
                                  {"symbol", qText(row.disc.symbol)},
                                  {"tint", tintName(row.disc.tint)},
                                  {"fillOpacity", row.disc.fillOpacity},
                                  {"connected", row.live.has_value()},
                                  {"disconnectHelp", qText(row.disconnectHelp)}});
      }
      return out;
    };
    QVariantMap devices{{"empty", sections.empty},
                        {"connected", rows(sections.connected)},
                        {"notConnected", rows(sections.notConnected)}};

    // The sheet closes by itself once its device is no longer trusted.
    std::optional<TrustedPhoneStore::Entry> entry;
    if (detailsFor) {
      entry = HostDevicesSettings::entryFor(entries(), *detailsFor);
      if (!entry) closeDetails();
    }
    QVariantMap details{{"open", detailsFor.has_value()}};
    if (detailsFor) {
      const auto live = s.authorizedSession(*detailsFor);
      const auto media = live ? s.mediaInUse(live->id) : HostSessionService::MediaInUse{};
      const auto view = HostDeviceDetailsSheet::view(entry, live, media);
      QVariantList usingNow;
      for (const auto& row : view.usingNow) {
        usingNow.push_back(QVariantMap{{"label", qText(row.label)}, {"symbol", qText(row.symbol)}, {"value", qText(row.value)}});
      }
      details.insert({{"id", qText(*detailsFor)},
                      {"name", qText(view.name)},
                      {"symbol", qText(view.symbol)},
                      {"added", qText(view.added)},
                      {"connected", view.connected},
                      {"isLocal", view.isLocal},
                      {"stateWord", qText(view.stateWord)},
                      {"lastConnected", qText(view.lastConnected.value_or(""))},
                      {"usingNow", usingNow},
                      {"nothingElse", qText(view.nothingElse)},
                      {"disconnectHelp", qText(view.disconnectHelp)},
                      {"removeTitle", qText(view.removeTitle)},
                      {"removeMessage", qText(HostDeviceDetailsSheet::kRemoveMessage)}});
    }
    bridge->setDevices(devices, details);
  }

  // While a sheet is open it is read again every second: the in-use flags it lists are not
  // all announced when they change.
  void scheduleTick() {
    tick.cancel();
    if (!detailsFor) return;
    tick = main.postAfter(1.0, guarded([this] {
      if (!detailsFor || !session) return;
      refreshDevices();
      scheduleTick();
    }));
  }

  void showDetails(const std::optional<std::string>& endpoint) {
    detailsFor = endpoint;
    scheduleTick();
    scheduleRefresh(kDevices);
  }

  void closeDetails() {
    detailsFor.reset();
    tick.cancel();
  }

  // A request is taken once: by the tab showing, or at once when it already shows.
  void consumeDetailsRequest() {
    if (!navigation) return;
    const auto request = navigation->deviceDetailsRequest.get();
    if (!request) return;
    navigation->deviceDetailsRequest.set(std::nullopt);
    const auto entry = HostDevicesSettings::entryFor(entries(), *request);
    if (!entry) {
      closeDetails();
      scheduleRefresh(kDevices);
      return;
    }
    showDetails(entry->phoneEndpointID);
  }

  void disconnect(const std::string& endpoint) {
    if (const auto live = session->authorizedSession(endpoint)) HostDevicesSettings::disconnectAtMac(*live, *session);
  }

  void addDevice() {
    if (presenter) presenter->openWindow("tavrel");
    if (HostDevicesSettings::addDeviceArms(session->isRunning.get(), session->pairingEnrollmentActive.get())) {
      session->armPairingWindow();
    }
  }

  // ------------------------------------------------------------------------------ Privacy
  HostPrivacySettings::Inputs privacyInputs() const {
    auto& s = *session;
    return {.checks = checks,
            .checksPending = checking && !checkedOnce,
            .hasScreenRecording = s.permissions->hasScreenRecording(),
            .hasAccessibility = s.permissions->hasAccessibility(),
            .refusedByCapture = s.permissions->screenRecordingRefusedByCapture(),
            .localNetworkOff = s.connectionHealth().localNetworkOff,
            .isRunning = s.isRunning.get(),
            .localNetworkSeenWorking = s.localNetworkSeenWorking.get(),
            .notificationsReadable = s.notificationForwarding && s.notificationForwarding->openDatabase(),
            .notifications = s.notificationAuthorization.get(),
            .p2pEndpointShort = s.p2pEndpointShort.get()};
  }

  void checkDesktop() {
    if (!probe || !checkExecutor) return;
    const std::uint64_t generation = ++checkGeneration;
    checking = true;
    checkExecutor->post([probe = probe, generation, weak = std::weak_ptr<bool>(alive), main = main.weak(), this] {
      const auto found = probe();
      main.post([weak, generation, found, this] {
        if (auto live = weak.lock(); !live || !*live || generation != checkGeneration) return;
        checks = found;
        checking = false;
        checkedOnce = true;
        scheduleRefresh(kPrivacy);
      });
    });
  }

  void refreshPrivacy() {
    using P = HostPrivacySettings;
    const auto in = privacyInputs();
    QVariantList rows;
    for (const auto& row : P::rows(in)) {
      rows.push_back(QVariantMap{{"key", qText(row.key)},
                                 {"title", qText(row.title)},
                                 {"symbol", qText(row.symbol)},
                                 {"tint", qText(row.tint)},
                                 {"state", stateName(row.state)},
                                 {"stateWord", qText(P::stateWord(row.state))},
                                 {"caption", qText(row.caption.value_or(""))},
                                 {"info", qText(row.info)},
                                 {"canGrant", row.grant != P::Action::none},
                                 {"canOpenSettings", row.settings != P::Action::none},
                                 {"busy", row.busy}});
    }
    bridge->setPrivacy(QVariantMap{{"rows", rows},
                                   {"endpointShort", qText(in.p2pEndpointShort.value_or(""))},
                                   {"resetCaption", qText(P::kResetCaption)},
                                   {"resetInfo", qText(P::kResetInfo)},
                                   {"confirmTitle", qText(P::kResetConfirmTitle)},
                                   {"confirmMessage", qText(P::kResetConfirmMessage)}});
  }

  // Only the Notifications row has a Grant and a settings page; the desktop's rows say which
  // step to take instead.
  void grant(const std::string& key) {
    if (key == "notifications") session->requestNotificationAuthorization();
  }

  void openSettings(const std::string& key) {
    if (key == "notifications") session->openNotificationSettings();
  }

  // -------------------------------------------------------------------------- Diagnostics
  void refreshDiagnostics() {
    auto& s = *session;
    using D = HostDiagnosticsSettings;
    bool streaming = false;
    for (const auto& live : s.authorizedSessions()) streaming |= live.isStreaming;
    QVariantList tiles;
    if (streaming) {
      const D::Figures figures{.sckCallbackFPS = s.sckCallbackFPS.get(), .captureFPS = s.captureFPS.get(),
                               .cropFPS = s.cropFPS.get(), .networkFPS = s.networkFPS.get(),
                               .lastCropMs = s.lastCropMs.get(), .lastEncodeMs = s.lastEncodeMs.get(),
                               .videoBitrateKbps = s.videoBitrateKbps.get()};
      for (const auto& tile : D::metricTiles(figures)) {
        tiles.push_back(QVariantMap{{"title", qText(tile.title)}, {"value", qText(tile.value)}});
      }
    }
    std::map<HostClientID, RemotePathKind> kinds;
    for (const auto& [id, client] : s.clientSessions()) {
      if (client && client->p2pPathKind()) kinds[id] = *client->p2pPathKind();
    }
    const auto& tally = s.p2pHolepunchTally.get();
    const auto& summary = s.p2pLastSessionSummary.get();
    QVariantList remoteRows;
    for (const auto& [label, value] : HostRemotePathRows::rows(kinds, tally, summary)) {
      remoteRows.push_back(QVariantMap{{"label", qText(label)}, {"value", qText(value)}});
    }
    const std::string localName =
        s.lanNetwork ? s.lanNetwork->localMacName() : std::string(SessionLANTransport::kFallbackName);
    bridge->setDiagnostics(
        QVariantMap{{"appLabel", qText(D::kAppLabel)},
                    {"deviceLabel", qText(D::deviceLabel(s.customHostDisplayName.get(), localName))},
                    {"lastDetail", qText(s.statusSnapshot().diagnosticDetail)},
                    {"streaming", streaming},
                    {"nothingSent", qText(D::kNothingSent)},
                    {"tiles", tiles},
                    {"showsRemotePath", D::showsRemotePath(tally.has_value(), summary.has_value(), !kinds.empty())},
                    {"remoteRows", remoteRows},
                    {"overlay", s.isOverlayEnabled.get()},
                    {"ticket", qText(s.p2pTicket.get().value_or(""))}});
  }

  // ---------------------------------------------------------------------------- Actions
  void act(const std::string& name, const std::string& value) {
    // A page going away says so while the window is torn down, after the main actor's last turn.
    if (name == "devicesHidden") {
      devicesShown = false;
      return;
    }
    requireOn(main);
    if (!session) return;
    auto& s = *session;
    if (name == "devicesShown") {
      devicesShown = true;
      consumeDetailsRequest();
      scheduleRefresh(kDevices);
    } else if (name == "showDetails") {
      if (HostDevicesSettings::entryFor(entries(), value)) showDetails(value);
    } else if (name == "closeDetails") {
      closeDetails();
      scheduleRefresh(kDevices);
    } else if (name == "disconnect") {
      disconnect(value);
    } else if (name == "remove") {
      s.removeTrustedPhone(value);
      if (detailsFor == value) closeDetails();
      scheduleRefresh(kDevices);
    } else if (name == "addDevice") {
      addDevice();
    } else if (name == "privacyShown") {
      s.permissions->refresh();
      s.refreshNotificationSettings();
      checkDesktop();
      scheduleRefresh(kPrivacy);
    } else if (name == "grant") {
      grant(value);
    } else if (name == "openSettings") {
      openSettings(value);
    } else if (name == "resetIdentity") {
      s.regenerateIdentity();
      scheduleRefresh(kAll);
    } else if (name == "overlay") {
      s.setOverlayEnabled(value == "on");
    }
  }

  void observe() {
    auto& s = *session;
    const auto on = [this](unsigned pages) { return [this, pages] { scheduleRefresh(pages); }; };
    observations.push_back(s.trustedPhones().entries().observe(on(kDevices)));
    observations.push_back(s.liveSessions.observe(on(kDevices | kDiagnostics)));
    observations.push_back(s.isRunning.observe(on(kDevices | kPrivacy)));
    observations.push_back(s.pairingEnrollmentActive.observe(on(kDevices)));
    observations.push_back(s.connectionState.observe(on(kPrivacy | kDiagnostics)));
    observations.push_back(s.lanTransportState.observe(on(kPrivacy)));
    observations.push_back(s.localNetworkSeenWorking.observe(on(kPrivacy)));
    observations.push_back(s.notificationAuthorization.observe(on(kPrivacy)));
    observations.push_back(s.p2pEndpointShort.observe(on(kPrivacy)));
    observations.push_back(s.statusDetail.observe(on(kDiagnostics)));
    observations.push_back(s.customHostDisplayName.observe(on(kDiagnostics)));
    observations.push_back(s.p2pHolepunchTally.observe(on(kDiagnostics)));
    observations.push_back(s.p2pLastSessionSummary.observe(on(kDiagnostics)));
    observations.push_back(s.p2pTicket.observe(on(kDiagnostics)));
    observations.push_back(s.isOverlayEnabled.observe(on(kDiagnostics)));
    observations.push_back(s.clients.observe(on(kDiagnostics)));
    observations.push_back(s.p2pPathHint.observe(on(kDiagnostics)));
    for (auto* figure : {&s.sckCallbackFPS, &s.captureFPS, &s.cropFPS, &s.networkFPS, &s.lastCropMs, &s.lastEncodeMs}) {
      observations.push_back(figure->observe(on(kDiagnostics)));
    }
    observations.push_back(s.videoBitrateKbps.observe(on(kDiagnostics)));
    if (navigation) {
      observations.push_back(navigation->deviceDetailsRequest.observe([this] {
        if (devicesShown) consumeDetailsRequest();
      }));
    }
  }
};

SettingsLivePages::SettingsLivePages(QQmlEngine& engine, Executor& mainActor)
    : impl_(std::make_unique<Impl>(mainActor)) {
  engine.rootContext()->setContextProperty("livePages", impl_->bridge.get());
  impl_->bridge->onAct = [this](const QString& action, const QString& value) {
    impl_->act(action.toStdString(), value.toStdString());
  };
}

SettingsLivePages::~SettingsLivePages() = default;

void SettingsLivePages::setDesktopChecks(Executor& background,
                                         std::function<AddDeviceWindowModel::DesktopChecks()> probe) {
  impl_->checkExecutor = &background;
  impl_->probe = std::move(probe);
}

void SettingsLivePages::bind(std::shared_ptr<HostSessionService> session, std::shared_ptr<HostWindowPresenter> presenter,
                             HostSettingsNavigation* navigation) {
  requireOn(impl_->main);
  impl_->session = std::move(session);
  impl_->presenter = std::move(presenter);
  impl_->navigation = navigation;
  impl_->observe();
  impl_->dirty = kAll;
  impl_->refreshNow();
}

void SettingsLivePages::unbind() {
  requireOn(impl_->main);
  impl_->observations.clear();
  impl_->closeDetails();
  impl_->session.reset();
  impl_->presenter.reset();
  impl_->navigation = nullptr;
}

void SettingsLivePages::requestDeviceDetails(const std::string& phoneEndpointID) {
  requireOn(impl_->main);
  if (impl_->navigation) impl_->navigation->deviceDetailsRequest.set(phoneEndpointID);
}

namespace {

void addMap(std::vector<std::string>& lines, const QVariantMap& map, const std::string& prefix) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string key = prefix + it.key().toStdString();
    if (it.value().typeId() == QMetaType::QVariantList) {
      for (const auto& item : it.value().toList()) {
        const auto row = item.toMap();
        std::string line = key + "=";
        bool first = true;
        for (auto field = row.begin(); field != row.end(); ++field) {
          line += (first ? "" : "|") + field.key().toStdString() + ":" + field.value().toString().toStdString();
          first = false;
        }
        lines.push_back(line);
      }
    } else {
      lines.push_back(key + "=" + it.value().toString().toStdString());
    }
  }
}

}  // namespace

std::vector<std::string> SettingsLivePages::texts(const std::string& tab) const {
  std::vector<std::string> lines;
  const auto& bridge = *impl_->bridge;
  if (tab == "devices") addMap(lines, bridge.devices(), "");
  if (tab == "details") addMap(lines, bridge.details(), "");
  if (tab == "privacy") addMap(lines, bridge.privacy(), "");
  if (tab == "diagnostics") addMap(lines, bridge.diagnostics(), "");
  return lines;
}

void SettingsLivePages::press(const std::string& action, const std::string& value) { impl_->act(action, value); }

}  // namespace tavrel

#include "settings_live_pages.moc"

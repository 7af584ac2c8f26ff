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
#include "host/session/host_session_snapshot.h"
#include "host/session/trusted_phone_store.h"
#include "host/ui/keyed_rows_model.h"
#include "host/ui/qml_view_models.h"
#include "host/ui/settings/notifications_settings_model.h"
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
class LivePagesViewModel final : public QObject {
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
  explicit LivePagesViewModel(SettingsLivePages::Impl& pages) : pages_(pages) {}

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

  // Devices.
  Q_INVOKABLE void devicesShown();
  Q_INVOKABLE void devicesHidden();
  Q_INVOKABLE void showDetails(const QString& endpoint);
  Q_INVOKABLE void closeDetails();
  Q_INVOKABLE void disconnect(const QString& endpoint);
  Q_INVOKABLE void remove(const QString& endpoint);
  Q_INVOKABLE void addDevice();
  // Privacy.
  Q_INVOKABLE void privacyShown();
  Q_INVOKABLE void grant(const QString& rowKey);
  Q_INVOKABLE void openSettings(const QString& rowKey);
  Q_INVOKABLE void resetIdentity();
  // Diagnostics.
  Q_INVOKABLE void setOverlay(bool on);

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

  SettingsLivePages::Impl& pages_;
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
  std::unique_ptr<LivePagesViewModel> bridge = std::make_unique<LivePagesViewModel>(*this);
  HostSessionSnapshot snapshot;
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
    snapshot = session->snapshot();
    if (pages & kDevices) refreshDevices();
    if (pages & kPrivacy) refreshPrivacy();
    if (pages & kDiagnostics) refreshDiagnostics();
  }

  const std::vector<TrustedPhoneStore::Entry>& entries() const { return snapshot.trustedPhones; }

  // ------------------------------------------------------------------------------ Devices
  void refreshDevices() {
    const auto& s = snapshot;
    const auto sections = HostDevicesSettings::sections(entries(), s.authorized, main.clock().wallNow());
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
      const auto media = live ? s.mediaOf(live->id) : HostSessionService::MediaInUse{};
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
      snapshot = session->snapshot();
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
    if (const auto live = session->snapshot().authorizedSession(endpoint)) {
      HostDevicesSettings::disconnectAtMac(*live, *session);
    }
  }

  void addDevice() {
    if (presenter) presenter->openWindow("tavrel");
    const auto now = session->snapshot();
    if (HostDevicesSettings::addDeviceArms(now.isRunning, now.pairingEnrollmentActive)) session->armPairingWindow();
  }

  // ------------------------------------------------------------------------------ Privacy
  HostPrivacySettings::Inputs privacyInputs() const {
    const auto& s = snapshot;
    return {.checks = checks,
            .checksPending = checking && !checkedOnce,
            .hasScreenRecording = s.hasScreenRecording,
            .hasAccessibility = s.hasAccessibility,
            .refusedByCapture = s.screenRecordingRefusedByCapture,
            .localNetworkOff = s.health.localNetworkOff,
            .isRunning = s.isRunning,
            .localNetworkSeenWorking = s.localNetworkSeenWorking,
            .notificationsReadable = s.notificationsReadable,
            .notifications = s.notificationAuthorization,
            .p2pEndpointShort = s.p2pEndpointShort};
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
                                   {"confirmMessage", qText(P::kResetConfirmMessage)},
                                   {"failure", qText(privacyFailure)}});
  }

  // Only the Notifications row has a Grant and a settings page; the desktop's rows say which
  // step to take instead.
  void grant(const std::string& key) {
    if (key == "notifications") session->requestNotificationAuthorization();
  }

  // The one-line failure of the last Open Settings that opened nothing; empty: none.
  std::string privacyFailure;

  void openSettings(const std::string& key) {
    if (key != "notifications") return;
    privacyFailure = session->openSettingsPane(SettingsPane::notifications)
                         ? std::string()
                         : std::string(NotificationsSettingsModel::kNoNotificationSettings);
    scheduleRefresh(kPrivacy);
  }

  // -------------------------------------------------------------------------- Diagnostics
  void refreshDiagnostics() {
    const auto& s = snapshot;
    using D = HostDiagnosticsSettings;
    bool streaming = false;
    for (const auto& live : s.authorized) streaming |= live.isStreaming;
    QVariantList tiles;
    if (streaming) {
      const D::Figures figures{.sckCallbackFPS = s.sckCallbackFPS, .captureFPS = s.captureFPS,
                               .cropFPS = s.cropFPS, .networkFPS = s.networkFPS,
                               .lastCropMs = s.lastCropMs, .lastEncodeMs = s.lastEncodeMs,
                               .videoBitrateKbps = s.videoBitrateKbps};
      for (const auto& tile : D::metricTiles(figures)) {
        tiles.push_back(QVariantMap{{"title", qText(tile.title)}, {"value", qText(tile.value)}});
      }
    }
    const auto& kinds = s.remotePathKinds;
    const auto& tally = s.p2pHolepunchTally;
    const auto& summary = s.p2pLastSessionSummary;
    QVariantList remoteRows;
    for (const auto& [label, value] : HostRemotePathRows::rows(kinds, tally, summary)) {
      remoteRows.push_back(QVariantMap{{"label", qText(label)}, {"value", qText(value)}});
    }
    bridge->setDiagnostics(
        QVariantMap{{"appLabel", qText(D::kAppLabel)},
                    {"deviceLabel", qText(D::deviceLabel(s.customHostDisplayName, s.localName))},
                    {"lastDetail", qText(s.status.diagnosticDetail)},
                    {"streaming", streaming},
                    {"nothingSent", qText(D::kNothingSent)},
                    {"tiles", tiles},
                    {"showsRemotePath", D::showsRemotePath(tally.has_value(), summary.has_value(), !kinds.empty())},
                    {"remoteRows", remoteRows},
                    {"overlay", s.isOverlayEnabled},
                    {"ticket", qText(s.p2pTicket.value_or(""))}});
  }

  // A control's operation on the main actor, while the tabs are bound.
  template <class F>
  void run(F operation) {
    requireOn(main);
    if (!session) return;
    operation(*session);
  }

  void observe() {
    observations.push_back(session->observeSnapshot([this] { scheduleRefresh(kAll); }));
    if (navigation) {
      observations.push_back(navigation->deviceDetailsRequest.observe([this] {
        if (devicesShown) consumeDetailsRequest();
      }));
    }
  }
};

// A page going away says so while the window is torn down, after the main actor's last turn.
void LivePagesViewModel::devicesHidden() { pages_.devicesShown = false; }
void LivePagesViewModel::devicesShown() {
  pages_.run([this](HostSessionService&) {
    pages_.devicesShown = true;
    pages_.consumeDetailsRequest();
    pages_.scheduleRefresh(kDevices);
  });
}
void LivePagesViewModel::showDetails(const QString& endpoint) {
  pages_.run([this, id = endpoint.toStdString()](HostSessionService& s) {
    if (HostDevicesSettings::entryFor(s.snapshot().trustedPhones, id)) pages_.showDetails(id);
  });
}
void LivePagesViewModel::closeDetails() {
  pages_.run([this](HostSessionService&) {
    pages_.closeDetails();
    pages_.scheduleRefresh(kDevices);
  });
}
void LivePagesViewModel::disconnect(const QString& endpoint) {
  pages_.run([this, id = endpoint.toStdString()](HostSessionService&) { pages_.disconnect(id); });
}
void LivePagesViewModel::remove(const QString& endpoint) {
  pages_.run([this, id = endpoint.toStdString()](HostSessionService& s) {
    s.removeTrustedPhone(id);
    if (pages_.detailsFor == id) pages_.closeDetails();
    pages_.scheduleRefresh(kDevices);
  });
}
void LivePagesViewModel::addDevice() {
  pages_.run([this](HostSessionService&) { pages_.addDevice(); });
}
void LivePagesViewModel::privacyShown() {
  pages_.run([this](HostSessionService& s) {
    s.refreshPermissions();
    s.refreshNotificationSettings();
    pages_.privacyFailure.clear();
    pages_.checkDesktop();
    pages_.scheduleRefresh(kPrivacy);
  });
}
void LivePagesViewModel::grant(const QString& rowKey) {
  pages_.run([this, key = rowKey.toStdString()](HostSessionService&) { pages_.grant(key); });
}
void LivePagesViewModel::openSettings(const QString& rowKey) {
  pages_.run([this, key = rowKey.toStdString()](HostSessionService&) { pages_.openSettings(key); });
}
void LivePagesViewModel::resetIdentity() {
  pages_.run([this](HostSessionService& s) {
    s.regenerateIdentity();
    pages_.scheduleRefresh(kAll);
  });
}
void LivePagesViewModel::setOverlay(bool on) {
  pages_.run([on](HostSessionService& s) { s.setOverlayEnabled(on); });
}

SettingsLivePages::SettingsLivePages(QQmlEngine& engine, Executor& mainActor)
    : impl_(std::make_unique<Impl>(mainActor)) {
  QmlViewModels::provide(engine, "LivePages", impl_->bridge.get());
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

bool SettingsLivePages::press(const std::string& action, const std::string& value) {
  return QmlViewModels::invoke(*impl_->bridge, action, QString::fromStdString(value));
}

}  // namespace tavrel

#include "settings_live_pages.moc"

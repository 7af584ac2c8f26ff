#include "host/ui/setup/setup_windows.h"

#include "base/check.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QVariantMap>

#include <mutex>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/capture_management.h"
#include "host/ports/desktop_services.h"
#include "host/ports/session_lan_transport.h"
#include "host/ports/media_services.h"
#include "host/services/pairing_qr_code.h"
#include "host/session/host_session_service.h"
#include "host/session/host_session_snapshot.h"
#include "host/ui/keyed_rows_model.h"
#include "host/ui/qml_view_models.h"
#include "host/ui/setup/media_setup_rows_model.h"

namespace tavrel {

namespace {

// Each QR module becomes 10 x 10 pixels, with the four-module light margin readers want.
constexpr int kModulePixels = 10;
constexpr int kQuietModules = 4;

QString qText(const std::string& text) { return QString::fromStdString(text); }

QImage qrImage(const std::string& text) {
  const auto code = PairingQRCode::encode(text, PairingQRCode::Correction::medium);
  if (!code) return {};
  const int side = (code->width + 2 * kQuietModules) * kModulePixels;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!code->dark(x, y)) continue;
      painter.fillRect((x + kQuietModules) * kModulePixels, (y + kQuietModules) * kModulePixels, kModulePixels,
                       kModulePixels, Qt::black);
    }
  }
  return image;
}

// The QR image of the pairing code the window shows now; the id only makes each new code a new
// address, so the view loads it afresh. Asked from the scene graph's thread, hence the lock.
class PairingQRProvider final : public QQuickImageProvider {
 public:
  PairingQRProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  void setText(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  QImage requestImage(const QString& /*id*/, QSize* size, const QSize& /*requested*/) override {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      text = text_;
    }
    QImage image = text.empty() ? QImage() : qrImage(text);
    if (image.isNull()) {
      image = QImage(1, 1, QImage::Format_RGB32);
      image.fill(Qt::white);
    }
    if (size) *size = image.size();
    return image;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace

class SetupViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap addDevice READ addDevice NOTIFY changed)
  Q_PROPERTY(QVariantMap arrange READ arrange NOTIFY changed)
  Q_PROPERTY(QVariantList media READ media NOTIFY changed)
  // The lists as models whose rows keep their delegates across updates: the windows lay them
  // out (and Add a Device takes its height from them) while they change.
  Q_PROPERTY(QObject* addDeviceRows MEMBER addDeviceRows_ CONSTANT)
  Q_PROPERTY(QObject* mediaRows MEMBER mediaRows_ CONSTANT)

 public:
  explicit SetupViewModel(SetupWindows::Impl& windows) : windows_(windows) {}

  QVariantMap addDevice() const { return addDevice_; }
  QVariantMap arrange() const { return arrange_; }
  QVariantList media() const { return media_; }
  void update(QVariantMap addDevice, QVariantMap arrange, QVariantList media) {
    KeyedRowsModel::setRows(*addDeviceRows_, addDevice.value("rows"));
    KeyedRowsModel::setRows(*mediaRows_, media);
    addDevice_ = std::move(addDevice);
    arrange_ = std::move(arrange);
    media_ = std::move(media);
    Q_EMIT changed();
  }

  // Add a Device.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void hidden();
  Q_INVOKABLE void recheck();
  Q_INVOKABLE void showCode();
  Q_INVOKABLE void copyCode();
  Q_INVOKABLE void stopPairing();
  Q_INVOKABLE void acceptNearby();
  Q_INVOKABLE void declineNearby();
  Q_INVOKABLE void addAnother();
  // The Computer Sound, Microphone and Camera rows.
  Q_INVOKABLE void mediaShown();
  Q_INVOKABLE void setMicAllowed(bool on);
  Q_INVOKABLE void setCameraAllowed(bool on);
  // Arrange Displays: the moved displays and the main display, in one call.
  Q_INVOKABLE void arrangeDone(const QVariantList& placements, double mainID);

 Q_SIGNALS:
  void changed();

 private:
  SetupWindows::Impl& windows_;
  QVariantMap addDevice_;
  QVariantMap arrange_;
  QVariantList media_;
  QObject* addDeviceRows_ = KeyedRowsModel::make(*this, "key");
  QObject* mediaRows_ = KeyedRowsModel::make(*this, "key");
};

struct SetupWindows::Impl {
  Executor& main;
  Executor& background;
  std::function<DesktopChecks()> probe;
  std::unique_ptr<SetupViewModel> bridge = std::make_unique<SetupViewModel>(*this);
  HostSessionSnapshot snapshot;
  PairingQRProvider* qr = nullptr;  // owned by the engine
  std::shared_ptr<HostSessionService> session;
  std::vector<TrackedObservation> observations;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  DesktopChecks checks;
  // A desktop check runs on the background queue; only the latest one's answer is taken.
  bool checking = false;
  bool checkedOnce = false;
  std::uint64_t checkGeneration = 0;
  std::optional<std::string> cameraFailure;
  std::optional<std::string> micFailure;
  bool shown = false;
  bool copied = false;
  bool ticketIsSlow = false;
  bool refreshPending = false;
  std::optional<bool> lastBothGranted;
  std::optional<std::string> lastPayload;
  int qrGeneration = 0;
  TimerHandle slowTimer;
  TimerHandle tick;
  AddDeviceWindowModel::Inputs inputs;

  Impl(Executor& mainActor, Executor& backgroundQueue, std::function<DesktopChecks()> checks)
      : main(mainActor), background(backgroundQueue), probe(std::move(checks)) {}
  ~Impl() {
    *alive = false;
    slowTimer.cancel();
    tick.cancel();
  }

  template <class F>
  Closure guarded(F body) {
    return [weak = std::weak_ptr<bool>(alive), body = std::move(body)]() mutable {
      if (auto live = weak.lock(); live && *live) body();
    };
  }

  void scheduleRefresh() {
    if (refreshPending || !session) return;
    refreshPending = true;
    main.post(guarded([this] {
      refreshPending = false;
      refresh();
    }));
  }

  AddDeviceWindowModel::Inputs readInputs() const {
    AddDeviceWindowModel::Inputs in;
    const auto& s = snapshot;
    in.checks = checks;
    in.checksPending = checking && !checkedOnce;
    in.hasScreenRecording = s.hasScreenRecording;
    in.hasAccessibility = s.hasAccessibility;
    in.refusedByCapture = s.screenRecordingRefusedByCapture;
    in.isRunning = s.isRunning;
    in.pairingEnrollmentActive = s.pairingEnrollmentActive;
    in.lastEnrolledPhoneName = s.lastEnrolledPhoneName;
    in.customHostDisplayName = s.customHostDisplayName;
    in.localName = s.localName;
    in.pairingPayloadString = s.pairingPayload;
    in.p2pTransportFailed = s.p2pTransportFailed;
    in.ticketIsSlow = ticketIsSlow;
    if (const auto& prompt = s.pendingNearbyPairing) {
      in.pendingNearbyPairing =
          AddDeviceWindowModel::NearbyPrompt{prompt->code, prompt->phoneDisplayName, prompt->macAccepted};
    }
    in.statusFailed = s.status.tone == "failed";
    in.statusTitle = s.status.title;
    in.statusSubtitle = s.status.subtitle;
    return in;
  }

  // The 8 s wait for a code runs while the code pane waits for one, and starts over with each
  // new value of the code.
  void followCodeWait(AddDeviceWindowModel::Pane pane) {
    const auto& payload = snapshot.pairingPayload;
    if (payload != lastPayload) {
      lastPayload = payload;
      slowTimer.cancel();
      slowTimer = {};
      ticketIsSlow = false;
      ++qrGeneration;
      if (qr) qr->setText(payload.value_or(""));
    }
    const bool waits = shown && pane == AddDeviceWindowModel::Pane::code && !payload;
    if (!waits) {
      slowTimer.cancel();
      slowTimer = {};
      ticketIsSlow = false;
      return;
    }
    if (ticketIsSlow || slowTimer.isPending()) return;
    slowTimer = main.postAfter(AddDeviceWindowModel::kSlowCodeSeconds, guarded([this] {
                                 ticketIsSlow = true;
                                 refresh();
                               }));
  }

  void refresh() {
    if (!session) return;
    snapshot = session->snapshot();
    inputs = readInputs();
    const auto pane = AddDeviceWindowModel::pane(inputs);
    followCodeWait(pane);
    inputs.ticketIsSlow = ticketIsSlow;

    // Both permissions turning granted while the window shows starts hosting; the value the
    // window opens with does not.
    const bool both = inputs.hasScreenRecording && inputs.hasAccessibility;
    if (shown && lastBothGranted && !*lastBothGranted && both) session->startHostingWhenReady();
    lastBothGranted = shown ? std::optional<bool>(both) : std::nullopt;

    using M = AddDeviceWindowModel;
    QVariantMap map;
    map["pane"] = M::paneName(pane);
    map["title"] = qText(M::windowTitle(inputs));
    map["subtitle"] = qText(M::macName(inputs));
    map["floating"] = inputs.pairingEnrollmentActive;
    map["setupDetail"] = qText(M::setupDetail(inputs));
    QVariantList rows;
    for (const auto& row : M::permissionRows(inputs)) {
      const bool stepIcon = row.step > 0 && row.state == M::PermissionState::missing;
      rows.push_back(QVariantMap{{"key", qText(row.key)},
                                 {"title", qText(row.title)},
                                 {"detail", qText(row.detail)},
                                 {"granted", row.state == M::PermissionState::granted},
                                 {"state", M::spokenState(row.state)},
                                 {"icon", stepIcon ? QString::number(row.step) + ".circle" : M::stateIcon(row.state)},
                                 {"step", row.step}});
    }
    map["rows"] = rows;
    map["nearbyText"] = qText(M::nearbySectionText(inputs));
    map["codeText"] = qText(M::codeSectionText(inputs));
    map["hasCode"] = inputs.pairingPayloadString.has_value();
    map["qrSource"] = inputs.pairingPayloadString ? QString("image://pairingqr/%1").arg(qrGeneration) : QString();
    map["copied"] = copied;
    map["countdown"] = qText(M::countdownText(snapshot.pairingArmedUntil, main.clock().wallNow()));
    map["showsAlert"] = M::showsAlert(inputs);
    map["alertTitle"] = qText(M::alertTitle(inputs.pendingNearbyPairing));
    map["alertMessage"] = qText(M::alertMessage(inputs.pendingNearbyPairing));
    map["banner"] = qText(M::waitingBanner(inputs).value_or(""));
    map["pairedName"] = qText(inputs.lastEnrolledPhoneName.value_or(""));
    map["statusFailed"] = inputs.statusFailed;
    map["statusTitle"] = qText(inputs.statusTitle);
    map["statusSubtitle"] = qText(inputs.statusSubtitle);
    map["checking"] = checking;

    QVariantList displays;
    for (const auto& d : snapshot.arrangeableDisplays) {
      displays.push_back(QVariantMap{{"displayID", static_cast<double>(d.displayID)},
                                     {"name", qText(d.name)},
                                     {"x", d.x},
                                     {"y", d.y},
                                     {"width", d.width},
                                     {"height", d.height},
                                     {"kindRaw", d.kindRaw},
                                     {"number", d.number},
                                     {"flags", d.flags}});
    }
    QVariantMap arrange{{"displays", displays}, {"canArrange", snapshot.canArrangeDisplays}};
    bridge->update(map, arrange, mediaRows());
  }

  void checkDesktop() {
    if (!probe) return;
    const std::uint64_t generation = ++checkGeneration;
    checking = true;
    background.post([probe = probe, generation, weak = std::weak_ptr<bool>(alive), main = main.weak(), this] {
      DesktopChecks found = probe();
      main.post([weak, generation, found, this] {
        if (auto live = weak.lock(); !live || !*live || generation != checkGeneration) return;
        checks = found;
        checking = false;
        checkedOnce = true;
        refresh();
      });
    });
  }

  MediaSetupRowsModel::CameraInputs cameraInputs() const {
    return {.stored = snapshot.cameraStored,
            .accessAuthorized = snapshot.cameraAccessAuthorized,
            .deviceFound = snapshot.cameraDeviceFound,
            .failure = cameraFailure};
  }
  MediaSetupRowsModel::MicInputs micInputs() const {
    return {.allowed = snapshot.micAllowed, .devicePresent = snapshot.micDevicePresent, .failure = micFailure};
  }

  QVariantList mediaRows() const {
    using M = MediaSetupRowsModel;
    QVariantList rows;
    for (const auto& row : {M::soundRow({.canCapture = snapshot.canCaptureSound}), M::micRow(micInputs()),
                            M::cameraRow(cameraInputs())}) {
      rows.push_back(QVariantMap{{"key", qText(row.key)},
                                 {"title", qText(row.title)},
                                 {"caption", qText(row.caption)},
                                 {"orange", row.tint == M::Tint::orange},
                                 {"info", qText(row.info)},
                                 {"on", row.on},
                                 {"granted", row.granted},
                                 {"busy", row.busy},
                                 {"failure", qText(row.failure.value_or(""))}});
    }
    return rows;
  }

  // A switch turned on first looks again; a device still missing leaves the setting alone and
  // says why. Turned off, the service is told at once.
  void switchMic(bool on) {
    snapshot = session->snapshot();
    micFailure = on ? MediaSetupRowsModel::micRefusal(micInputs()) : std::nullopt;
    if (!micFailure) session->setMicAllowed(on);
    refresh();
  }
  void switchCamera(bool on) {
    snapshot = session->snapshot();
    cameraFailure = on ? MediaSetupRowsModel::cameraRefusal(cameraInputs()) : std::nullopt;
    if (!cameraFailure) session->setCameraAllowed(on);
    refresh();
  }

  // While the window shows, once a second: the countdown, and in the setup pane the
  // permissions, which change outside the host.
  void scheduleTick() {
    tick.cancel();
    tick = main.postAfter(1.0, guarded([this] {
      if (!shown || !session) return;
      if (AddDeviceWindowModel::needsSetup(inputs)) session->refreshPermissions();
      refresh();
      scheduleTick();
    }));
  }

  // A control's operation on the main actor, while the windows are bound.
  template <class F>
  void run(F operation) {
    requireOn(main);
    if (!session) return;
    operation(*session);
  }
};

void SetupViewModel::shown() {
  windows_.run([this](HostSessionService& s) {
    auto& w = windows_;
    w.shown = true;
    s.refreshPermissions();
    w.checkDesktop();
    s.refreshNotificationSettings();
    w.lastBothGranted.reset();
    w.refresh();
    w.lastBothGranted = w.inputs.hasScreenRecording && w.inputs.hasAccessibility;
    w.scheduleTick();
  });
}
void SetupViewModel::hidden() {
  windows_.run([this](HostSessionService& s) {
    windows_.shown = false;
    windows_.tick.cancel();
    s.closePairingWindow();
    s.forgetLastEnrolledPhone();
    windows_.refresh();
  });
}
void SetupViewModel::showCode() {
  windows_.run([](HostSessionService& s) {
    if (s.snapshot().isRunning) s.armPairingWindow();
  });
}
void SetupViewModel::addAnother() { showCode(); }
void SetupViewModel::stopPairing() {
  windows_.run([](HostSessionService& s) { s.closePairingWindow(); });
}
void SetupViewModel::copyCode() {
  windows_.run([this](HostSessionService& s) {
    auto& w = windows_;
    if (w.copied || !s.snapshot().pairingPayload) return;
    s.copyPairingCode();
    w.copied = true;
    w.main.postAfter(AddDeviceWindowModel::kCopiedSeconds, w.guarded([&w] {
                       w.copied = false;
                       w.refresh();
                     }));
    w.refresh();
  });
}
void SetupViewModel::acceptNearby() {
  windows_.run([](HostSessionService& s) { s.acceptNearbyPairing(); });
}
void SetupViewModel::declineNearby() {
  windows_.run([](HostSessionService& s) { s.cancelNearbyPairing("Declined on the computer"); });
}
void SetupViewModel::recheck() {
  windows_.run([this](HostSessionService& s) {
    s.refreshPermissions();
    windows_.checkDesktop();
    windows_.refresh();
  });
}
void SetupViewModel::mediaShown() {
  windows_.run([this](HostSessionService&) { windows_.refresh(); });
}
void SetupViewModel::setMicAllowed(bool on) {
  windows_.run([this, on](HostSessionService&) { windows_.switchMic(on); });
}
void SetupViewModel::setCameraAllowed(bool on) {
  windows_.run([this, on](HostSessionService&) { windows_.switchCamera(on); });
}
void SetupViewModel::arrangeDone(const QVariantList& placements, double mainID) {
  windows_.run([&](HostSessionService& s) {
    std::vector<DisplayPlacement> out;
    for (const auto& item : placements) {
      const auto map = item.toMap();
      out.push_back({.displayID = static_cast<std::uint32_t>(map.value("displayID").toDouble()),
                     .x = map.value("x").toDouble(),
                     .y = map.value("y").toDouble()});
    }
    s.captureManagement().arrangeDisplaysAtThisMac(out, static_cast<std::uint32_t>(mainID));
  });
}

SetupWindows::SetupWindows(QQmlEngine& engine, Executor& mainActor, Executor& background,
                           std::function<DesktopChecks()> checks)
    : impl_(std::make_unique<Impl>(mainActor, background, std::move(checks))) {
  auto provider = std::make_unique<PairingQRProvider>();
  impl_->qr = provider.get();
  engine.addImageProvider("pairingqr", provider.release());
  QmlViewModels::provide(engine, "Setup", impl_->bridge.get());
}

SetupWindows::~SetupWindows() = default;

void SetupWindows::bind(std::shared_ptr<HostSessionService> session) {
  Impl& impl = *impl_;
  requireOn(impl.main);
  impl.session = std::move(session);
  impl.observations.push_back(impl.session->observeSnapshot([&impl] { impl.scheduleRefresh(); }));
  impl.refresh();
}

void SetupWindows::setDesktopChecks(std::function<DesktopChecks()> checks) {
  requireOn(impl_->main);
  impl_->probe = std::move(checks);
}

void SetupWindows::unbind() {
  requireOn(impl_->main);
  impl_->observations.clear();
  impl_->slowTimer.cancel();
  impl_->tick.cancel();
  impl_->session.reset();
}

std::vector<std::string> SetupWindows::addDeviceTexts() const {
  std::vector<std::string> lines;
  const auto map = impl_->bridge->addDevice();
  for (const char* key : {"pane", "title", "subtitle", "setupDetail", "nearbyText", "codeText", "countdown",
                          "banner", "pairedName"}) {
    lines.push_back(std::string(key) + "=" + map.value(key).toString().toStdString());
  }
  lines.push_back(std::string("copied=") + (map.value("copied").toBool() ? "true" : "false"));
  lines.push_back(std::string("hasCode=") + (map.value("hasCode").toBool() ? "true" : "false"));
  lines.push_back(std::string("checking=") + (map.value("checking").toBool() ? "true" : "false"));
  if (map.value("showsAlert").toBool()) {
    lines.push_back("alertTitle=" + map.value("alertTitle").toString().toStdString());
    lines.push_back("alertMessage=" + map.value("alertMessage").toString().toStdString());
  }
  for (const auto& row : map.value("rows").toList()) {
    const auto r = row.toMap();
    lines.push_back("row=" + r.value("key").toString().toStdString() + "|" + r.value("state").toString().toStdString() +
                    "|" + r.value("icon").toString().toStdString() + "|" + r.value("detail").toString().toStdString());
  }
  return lines;
}

std::vector<std::string> SetupWindows::mediaTexts() const {
  std::vector<std::string> lines;
  for (const auto& item : impl_->bridge->media()) {
    const auto row = item.toMap();
    const auto flag = [&](const char* key) { return row.value(key).toBool() ? std::string("1") : std::string("0"); };
    lines.push_back(row.value("key").toString().toStdString() + "|" + flag("on") + "|" + flag("granted") + "|" +
                    row.value("caption").toString().toStdString() + "|" + row.value("failure").toString().toStdString());
  }
  return lines;
}

bool SetupWindows::press(const std::string& action, bool value) {
  return QmlViewModels::invoke(*impl_->bridge, action, value);
}

std::vector<std::uint8_t> SetupWindows::qrPNG() const {
  if (!impl_->session) return {};
  const auto payload = impl_->session->snapshot().pairingPayload;
  if (!payload) return {};
  const QImage image = qrImage(*payload);
  if (image.isNull()) return {};
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace tavrel

#include "setup_windows.moc"

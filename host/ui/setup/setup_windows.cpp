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
#include "host/ui/keyed_rows_model.h"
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

class SetupBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap addDevice READ addDevice NOTIFY changed)
  Q_PROPERTY(QVariantMap arrange READ arrange NOTIFY changed)
  Q_PROPERTY(QVariantList media READ media NOTIFY changed)
  // The lists as models whose rows keep their delegates across updates: the windows lay them
  // out (and Add a Device takes its height from them) while they change.
  Q_PROPERTY(QObject* addDeviceRows MEMBER addDeviceRows_ CONSTANT)
  Q_PROPERTY(QObject* mediaRows MEMBER mediaRows_ CONSTANT)

 public:
  std::function<void(const QString&, const QVariant&)> onAct;
  std::function<void(const QVariantList&, double)> onArrangeDone;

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
  Q_INVOKABLE void act(const QString& action, const QVariant& value = QVariant()) {
    if (onAct) onAct(action, value);
  }
  Q_INVOKABLE void arrangeDone(const QVariantList& placements, double mainID) {
    if (onArrangeDone) onArrangeDone(placements, mainID);
  }

 Q_SIGNALS:
  void changed();

 private:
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
  std::unique_ptr<SetupBridge> bridge = std::make_unique<SetupBridge>();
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
    auto& s = *session;
    in.checks = checks;
    in.checksPending = checking && !checkedOnce;
    in.hasScreenRecording = s.permissions->hasScreenRecording();
    in.hasAccessibility = s.permissions->hasAccessibility();
    in.refusedByCapture = s.permissions->screenRecordingRefusedByCapture();
    in.isRunning = s.isRunning.get();
    in.pairingEnrollmentActive = s.pairingEnrollmentActive.get();
    in.lastEnrolledPhoneName = s.lastEnrolledPhoneName.get();
    in.customHostDisplayName = s.customHostDisplayName.get();
    in.localName = s.lanNetwork ? s.lanNetwork->localMacName() : std::string(SessionLANTransport::kFallbackName);
    in.pairingPayloadString = s.pairingPayloadString.get();
    in.p2pTransportFailed = s.p2pTransportFailed.get();
    in.ticketIsSlow = ticketIsSlow;
    if (const auto& prompt = s.pendingNearbyPairing.get()) {
      in.pendingNearbyPairing =
          AddDeviceWindowModel::NearbyPrompt{prompt->code, prompt->phoneDisplayName, prompt->macAccepted};
    }
    const auto snapshot = s.statusSnapshot();
    in.statusFailed = snapshot.tone == "failed";
    in.statusTitle = snapshot.title;
    in.statusSubtitle = snapshot.subtitle;
    return in;
  }

  // The 8 s wait for a code runs while the code pane waits for one, and starts over with each
  // new value of the code.
  void followCodeWait(AddDeviceWindowModel::Pane pane) {
    const auto& payload = session->pairingPayloadString.get();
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
    map["countdown"] = qText(M::countdownText(session->pairingArmedUntil.get(), main.clock().wallNow()));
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
    for (const auto& d : session->arrangeableDisplays.get()) {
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
    QVariantMap arrange{{"displays", displays}, {"canArrange", session->canArrangeDisplays()}};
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
    const auto& camera = *session->cameraService;
    return {.stored = camera.isAllowed(),
            .accessAuthorized = camera.accessAuthorized(),
            .deviceFound = camera.virtualCameraDeviceID().has_value(),
            .failure = cameraFailure};
  }
  MediaSetupRowsModel::MicInputs micInputs() const {
    const auto& mic = *session->micService;
    return {.allowed = mic.isAllowed(), .devicePresent = mic.devicePresent(), .failure = micFailure};
  }

  QVariantList mediaRows() const {
    using M = MediaSetupRowsModel;
    QVariantList rows;
    for (const auto& row : {M::soundRow({.canCapture = session->audio->canCapture()}), M::micRow(micInputs()),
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
  void switchMedia(const std::string& name) {
    auto& s = *session;
    if (name == "micOff") {
      s.micService->setAllowed(false);
    } else if (name == "micOn") {
      micFailure = MediaSetupRowsModel::micRefusal(micInputs());
      if (!micFailure) s.micService->setAllowed(true);
    } else if (name == "cameraOff") {
      s.cameraService->setAllowed(false);
    } else if (name == "cameraOn") {
      cameraFailure = MediaSetupRowsModel::cameraRefusal(cameraInputs());
      if (!cameraFailure) s.cameraService->setAllowed(true);
    }
    refresh();
  }

  // While the window shows, once a second: the countdown, and in the setup pane the
  // permissions, which change outside the host.
  void scheduleTick() {
    tick.cancel();
    tick = main.postAfter(1.0, guarded([this] {
      if (!shown || !session) return;
      if (AddDeviceWindowModel::needsSetup(inputs)) session->permissions->refresh();
      refresh();
      scheduleTick();
    }));
  }

  void act(const std::string& name) {
    requireOn(main);
    if (!session) return;
    auto& s = *session;
    if (name == "shown") {
      shown = true;
      s.permissions->refresh();
      checkDesktop();
      s.refreshNotificationSettings();
      lastBothGranted.reset();
      refresh();
      lastBothGranted = inputs.hasScreenRecording && inputs.hasAccessibility;
      scheduleTick();
    } else if (name == "hidden") {
      shown = false;
      tick.cancel();
      s.closePairingWindow();
      s.lastEnrolledPhoneName.set(std::nullopt);
      refresh();
    } else if (name == "showCode" || name == "addAnother") {
      if (s.isRunning.get()) s.armPairingWindow();
    } else if (name == "stop") {
      s.closePairingWindow();
    } else if (name == "copy") {
      if (copied || !s.pairingPayloadString.get()) return;
      s.copyPairingCode();
      copied = true;
      main.postAfter(AddDeviceWindowModel::kCopiedSeconds, guarded([this] {
                       copied = false;
                       refresh();
                     }));
      refresh();
    } else if (name == "accept") {
      s.acceptNearbyPairing();
    } else if (name == "decline") {
      s.cancelNearbyPairing("Declined on the computer");
    } else if (name == "recheck") {
      s.permissions->refresh();
      checkDesktop();
      refresh();
    } else if (name == "mediaShown") {
      refresh();
    } else if (name.starts_with("mic") || name.starts_with("camera")) {
      switchMedia(name);
    }
  }

  void arrangeDone(const QVariantList& placements, double mainID) {
    requireOn(main);
    if (!session) return;
    std::vector<DisplayPlacement> out;
    for (const auto& item : placements) {
      const auto map = item.toMap();
      out.push_back({.displayID = static_cast<std::uint32_t>(map.value("displayID").toDouble()),
                     .x = map.value("x").toDouble(),
                     .y = map.value("y").toDouble()});
    }
    session->captureManagement().arrangeDisplaysAtThisMac(out, static_cast<std::uint32_t>(mainID));
  }
};

SetupWindows::SetupWindows(QQmlEngine& engine, Executor& mainActor, Executor& background,
                           std::function<DesktopChecks()> checks)
    : impl_(std::make_unique<Impl>(mainActor, background, std::move(checks))) {
  auto provider = std::make_unique<PairingQRProvider>();
  impl_->qr = provider.get();
  engine.addImageProvider("pairingqr", provider.release());
  engine.rootContext()->setContextProperty("setup", impl_->bridge.get());
  impl_->bridge->onAct = [this](const QString& action, const QVariant&) { impl_->act(action.toStdString()); };
  impl_->bridge->onArrangeDone = [this](const QVariantList& placements, double mainID) {
    impl_->arrangeDone(placements, mainID);
  };
}

SetupWindows::~SetupWindows() = default;

void SetupWindows::bind(std::shared_ptr<HostSessionService> session) {
  Impl& impl = *impl_;
  requireOn(impl.main);
  impl.session = std::move(session);
  auto& s = *impl.session;
  const auto refresh = [&impl] { impl.scheduleRefresh(); };
  impl.observations.push_back(s.isRunning.observe(refresh));
  impl.observations.push_back(s.pairingEnrollmentActive.observe(refresh));
  impl.observations.push_back(s.pairingPayloadString.observe(refresh));
  impl.observations.push_back(s.pairingArmedUntil.observe(refresh));
  impl.observations.push_back(s.lastEnrolledPhoneName.observe(refresh));
  impl.observations.push_back(s.pendingNearbyPairing.observe(refresh));
  impl.observations.push_back(s.customHostDisplayName.observe(refresh));
  impl.observations.push_back(s.p2pTransportFailed.observe(refresh));
  impl.observations.push_back(s.connectionState.observe(refresh));
  impl.observations.push_back(s.statusDetail.observe(refresh));
  impl.observations.push_back(s.arrangeableDisplays.observe(refresh));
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

void SetupWindows::press(const std::string& action) { impl_->act(action); }

std::vector<std::uint8_t> SetupWindows::qrPNG() const {
  if (!impl_->session) return {};
  const auto& payload = impl_->session->pairingPayloadString.get();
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

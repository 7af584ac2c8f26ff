#include "host/session/host_session_service.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "host/session/client_message_router.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/session_setting_keys.h"
#include "host/session/trusted_phone_store.h"
#include "platform/notifications/user_notifications.h"
#include "platform/storage/user_defaults.h"
#include "platform/urlopen/settings_opener.h"

namespace tavrel {

// The session's words for the notification centre's answer are the platform's.
static_assert(static_cast<int>(HostSessionService::NotificationAuthorization::provisional) ==
              static_cast<int>(NotificationAuthorizationStatus::provisional));

namespace {

constexpr std::string_view kLockLocalInputKey = "quolm.tavrel.lockLocalInputUnderCurtain";
constexpr std::string_view kCurtainHidesNamesKey = "quolm.tavrel.curtainHidesDeviceNames";
constexpr std::string_view kKeepActiveKey = "quolm.tavrel.keepActive";
constexpr std::string_view kNotifyOnConnectKey = "quolm.tavrel.notifyOnConnect";

// Retired identifiers kept so that late reports about a removed client make no new state.
constexpr std::size_t kRetiredClientLimit = 256;

std::mutex currentLock;
std::weak_ptr<HostSessionService> currentService;

}  // namespace

std::shared_ptr<HostSessionService> HostSessionService::make(Environment environment) {
  TAVREL_CHECK(environment.mainActor && environment.defaults && environment.lan && environment.p2p &&
                   environment.neighbours && environment.queues,
               "the session service needs its whole environment");
  requireOn(*environment.mainActor);
  auto service = std::make_shared<HostSessionService>(PassKey{}, std::move(environment));
  {
    std::lock_guard lock(currentLock);
    currentService = service;
  }
  service->lanNetwork->setAdvertisedName(service->customHostDisplayName->value_or(service->lanNetwork->localMacName()));
  service->handlers_->attach(service);
  // Shares the service's own count, so that the manager's weak hold ends with the service.
  service->capture_->attach(std::shared_ptr<CaptureManagerContext>(service, &service->captureContext_));
  service->wire();
  service->micDefaultInput_->restoreAtLaunch();
  service->registerObservers();
  return service;
}

std::shared_ptr<HostSessionService> HostSessionService::current() {
  std::lock_guard lock(currentLock);
  return currentService.lock();
}

HostSessionService::HostSessionService(PassKey, Environment environment)
    : lockMonitor(environment.neighbours->makeLockMonitor()),
      frontmostApps(environment.neighbours->makeFrontmostApps()),
      menuBar(environment.neighbours->makeMenuBar()),
      windowActions(environment.neighbours->makeWindowActions()),
      appActions(environment.neighbours->makeAppActions()),
      cursorService(environment.neighbours->makeCursorService()),
      permissions(environment.neighbours->makePermissions()),
      lanNetwork(std::move(environment.lan)),
      p2pTransport(std::move(environment.p2p)),
      surface(environment.neighbours->makeSurface()),
      backdropCache(environment.neighbours->makeBackdropCache()),
      overlay(environment.neighbours->makeOverlay()),
      curtain(environment.neighbours->makeCurtain()),
      fitScreenNotice(environment.neighbours->makeFitScreenNotice()),
      localInputLock(environment.neighbours->makeLocalInputLock()),
      clipboardSync(environment.neighbours->makeClipboardSync()),
      fileDrop(environment.neighbours->makeFileDrop()),
      clientLogs(environment.neighbours->makeClientLogs()),
      fileSend(environment.neighbours->makeFileSend()),
      clipboardMirrorLane(environment.neighbours->makeClipboardMirrorLane()),
      textFocus(environment.neighbours->makeTextFocus()),
      fitScreen(environment.neighbours->makeFitScreen()),
      headlessDisplay(environment.neighbours->makeHeadlessDisplay()),
      displayFade(environment.neighbours->makeDisplayFade()),
      audio(environment.neighbours->makeAudio()),
      micService(environment.neighbours->makeMicService()),
      micSink(environment.neighbours->makeMicSink()),
      cameraService(environment.neighbours->makeCameraService()),
      cameraSink(environment.neighbours->makeCameraSink()),
      localCamera(environment.neighbours->makeLocalCamera()),
      localActivity(environment.neighbours->makeLocalActivity()),
      notificationForwarding(environment.neighbours->makeNotificationForwarding()),
      notificationFocusPark(environment.neighbours->makeNotificationFocusPark()),
      notificationPushSender(environment.neighbours->makeNotificationPushSender()),
      sessionLogs(environment.neighbours->makeSessionLogs()),
      sckCallbackFPSCounter(CounterWindow::oneSecond(), environment.mainActor->clock()),
      captureFPSCounter(CounterWindow::oneSecond(), environment.mainActor->clock()),
      pinnedCapture(std::make_shared<HostCapturePort>(HostCapturePort{.surface = surface})),
      linkProbeQueue(environment.queues->makeQueue("quolm.tavrel.linkprobe")),
      mainActor_(environment.mainActor),
      defaults_(environment.defaults),
      factory_(environment.neighbours),
      handlers_(environment.neighbours->clientSessionHandlers()),
      pool_(environment.neighbours->virtualDisplayPool()),
      displaySystem_(environment.neighbours->displaySystem()),
      micDefaultInput_(environment.neighbours->micDefaultInput()),
      input_(environment.neighbours->inputInjection()),
      power_(environment.neighbours->power()),
      centers_(environment.neighbours->notificationCenters()),
      presentation_(environment.neighbours->statusPresentation()),
      windowPresenter_(environment.neighbours->windowPresenter()),
      capture_(environment.neighbours->captureManagement()),
      keyStore_(environment.keyStore ? std::move(environment.keyStore) : std::make_shared<P2PSecretKeyStore>()),
      router_(std::make_unique<ClientMessageRouter>(*this)),
      idleMemoryTrim_(std::make_unique<IdleMemoryTrim>(*environment.mainActor, std::move(environment.memory))) {
  // Made now: the LAN transport's queue signs greetings with it.
  endpointIdentity_ = std::make_unique<HostEndpointIdentity>(keyStore_);
  displayRegistry_ = environment.displays;
  displaySet_ = environment.displaySet;
  keyMonitors_ = environment.keyMonitors;
  notifications_ = environment.notifications;
  settingsOpener_ = environment.settingsOpener;
  utilityQueue_ = environment.queues->makeQueue("quolm.tavrel.hosting.utility");
  greetingQueue_ = environment.queues->makeQueue("quolm.tavrel.greeting");
  readSettings();
}

HostSessionService::~HostSessionService() {
  if (auto token = displayParameterObserver.get()) centers_->removeObserver(*token);
  for (auto token : sleepObservers.get()) centers_->removeObserver(token);
}

void HostSessionService::readSettings() {
  lockLocalInputUnderCurtain_.set(defaults_->boolValue(kLockLocalInputKey).value_or(false));
  curtainHidesDeviceNames_.set(defaults_->boolValue(kCurtainHidesNamesKey).value_or(false));
  keepActive_.set(defaults_->boolValue(kKeepActiveKey).value_or(false));
  keepActiveOfferVisible.set(false);
  notifyOnConnect_.set(defaults_->boolValue(kNotifyOnConnectKey).value_or(false));

  std::optional<std::string> name;
  if (auto stored = defaults_->stringValue(session_keys::kHostDisplayName)) {
    auto trimmed = trimmedWhitespace(*stored);
    if (!trimmed.empty()) name = std::move(trimmed);
  }
  customHostDisplayName.set(std::move(name));

  std::optional<HostMacKind> kind;
  if (auto stored = defaults_->integerValue(session_keys::kHostMacKindOverride);
      stored && *stored >= 1 && *stored <= 255) {
    kind = fromRawValue<HostMacKind>(static_cast<std::uint8_t>(*stored));
  }
  hostMacKindOverride.set(kind);
}

// ------------------------------------------------------------------ settings

void HostSessionService::persistSetting(std::string_view key, bool value) {
  if (auto stored = defaults_->setBool(key, value); !stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@", std::string(key), stored.error().description());
  }
}

void HostSessionService::setLockLocalInputUnderCurtain(bool value) {
  requireOn(*mainActor_);
  const bool previous = lockLocalInputUnderCurtain_.get();
  lockLocalInputUnderCurtain_.set(value);
  if (previous == value) return;
  persistSetting(kLockLocalInputKey, value);
  const bool engage = value && curtain->isShowing() && !authorizedClients().empty();
  if (engage) {
    localInputLock->engage();
  } else if (localInputLock->isEngaged()) {
    localInputLock->release();
  }
}

void HostSessionService::setCurtainHidesDeviceNames(bool value) {
  requireOn(*mainActor_);
  const bool previous = curtainHidesDeviceNames_.get();
  curtainHidesDeviceNames_.set(value);
  if (previous == value) return;
  persistSetting(kCurtainHidesNamesKey, value);
}

void HostSessionService::setKeepActive(bool value) {
  requireOn(*mainActor_);
  const bool previous = keepActive_.get();
  keepActive_.set(value);
  if (previous == value) return;
  persistSetting(kKeepActiveKey, value);
  applyKeepActive();
}

void HostSessionService::applyKeepActive() {
  power_->setKeepActive(keepActive_.get() && isRunning.get());
}

void HostSessionService::setNotifyOnConnect(bool value) {
  requireOn(*mainActor_);
  const bool previous = notifyOnConnect_.get();
  notifyOnConnect_.set(value);
  if (previous == value) return;
  persistSetting(kNotifyOnConnectKey, value);
  if (!value || notificationAuthorization.get() != NotificationAuthorization::notDetermined) return;
  requestNotificationAuthorization();
}

void HostSessionService::requestNotificationAuthorization() {
  requireOn(*mainActor_);
  if (!notifications_) return;
  // Whatever the user answers, the settings are read again afterwards.
  notifications_->requestAuthorization([weak = weak_from_this(), main = mainActor_->weak()](bool) {
    main.post([weak] {
      if (auto self = weak.lock()) self->refreshNotificationSettings();
    });
  });
}

void HostSessionService::refreshNotificationSettings() {
  requireOn(*mainActor_);
  if (!notifications_) return;
  notifications_->notificationSettings([weak = weak_from_this()](NotificationAuthorizationStatus status) {
    if (auto self = weak.lock()) self->notificationSettingsLoaded(static_cast<NotificationAuthorization>(status));
  });
}

void HostSessionService::notificationSettingsLoaded(NotificationAuthorization status) {
  mainActor_->weak().post([weak = weak_from_this(), status] {
    if (auto self = weak.lock()) self->notificationAuthorization.set(status);
  });
}

void HostSessionService::openNotificationSettings() { (void)openSettingsPane(SettingsPane::notifications); }

bool HostSessionService::openSettingsPane(SettingsPane pane) {
  requireOn(*mainActor_);
  const char* name = pane == SettingsPane::notifications ? "notification" : "firewall";
  if (!settingsOpener_) {
    TavrelLogSink::emit("TavrelMac:settings %@ settings not opened — %@", std::string(name),
                        std::string(describe(UrlOpenError::unavailable)));
    return false;
  }
  if (auto opened = settingsOpener_->open(pane); !opened) {
    TavrelLogSink::emit("TavrelMac:settings %@ settings not opened — %@", std::string(name),
                        std::string(describe(opened.error())));
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ lazy services

AddedDisplays& HostSessionService::addedDisplays() {
  requireOn(*mainActor_);
  if (!addedDisplays_) {
    addedDisplays_ = factory_->makeAddedDisplays();
    wireAddedDisplays();
  }
  return *addedDisplays_;
}

// The four hooks of the added-displays service, each holding the session weakly.
void HostSessionService::wireAddedDisplays() {
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  addedDisplays_->isPanelAsleep = [weak] {
    const auto self = weak.lock();
    return self && self->isDisplayAsleep.get();
  };
  addedDisplays_->spaceCount = [weak](std::uint32_t displayID) -> std::optional<int> {
    const auto self = weak.lock();
    if (!self || !self->menuBar) return std::nullopt;
    return self->menuBar->spaceCount(displayID);
  };
  addedDisplays_->runChange = [weak](std::string label, std::function<Task<void>()> work) {
    if (const auto self = weak.lock()) self->enqueueAddedDisplayChange(std::move(label), false, std::move(work));
  };
  addedDisplays_->onChange = [weak] {
    if (const auto self = weak.lock()) self->broadcastMacDisplays();
    if (const auto self = weak.lock()) self->refreshAddedDisplayRows();
  };
}

// The rows in the arrangement's reading order (top to bottom, then left to right).
void HostSessionService::refreshAddedDisplayRows() {
  requireOn(*mainActor_);
  if (!addedDisplays_) return;
  auto order = arrangeableDisplays.get();
  std::stable_sort(order.begin(), order.end(), [](const MacDisplayEntry& a, const MacDisplayEntry& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  std::map<std::uint16_t, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].kind() != MacDisplayEntry::Kind::macOwn) position.emplace(order[i].number, i);
  }
  std::vector<const AddedDisplays::Display*> list;
  for (const auto& [key, display] : addedDisplays_->displays) list.push_back(&display);
  std::stable_sort(list.begin(), list.end(), [&](const auto* a, const auto* b) {
    const auto pa = position.find(a->key.number);
    const auto pb = position.find(b->key.number);
    const std::size_t none = order.size() + 1;
    const std::size_t ia = pa == position.end() ? none : pa->second;
    const std::size_t ib = pb == position.end() ? none : pb->second;
    return ia != ib ? ia < ib : a->key.number < b->key.number;
  });
  std::vector<AddedDisplayRow> rows;
  for (const auto* display : list) rows.push_back(capture_->addedDisplayRow(*display));
  if (rows != addedDisplayRows.get()) addedDisplayRows.set(std::move(rows));
}

bool HostSessionService::canArrangeDisplays() const {
  const auto& entries = arrangeableDisplays.get();
  if (entries.size() < 2 || changingAddedDisplays > 0) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [](const MacDisplayEntry& e) { return e.kind() != MacDisplayEntry::Kind::macOwn; });
}

HostContextMenuService& HostSessionService::contextMenus() {
  requireOn(*mainActor_);
  if (!contextMenus_) {
    contextMenus_ = factory_->makeContextMenus(contextMenuArm);
    const std::weak_ptr<HostSessionService> weak = weak_from_this();
    contextMenus_->send = [weak](const TavrelMessage& message, HostClientID id) {
      if (auto self = weak.lock()) self->send(message, id);
    };
    contextMenus_->isScreenLocked = [weak] {
      const auto self = weak.lock();
      return !self || self->isScreenLocked.get();
    };
  }
  return *contextMenus_;
}

// ------------------------------------------------------------------ mirrors

std::set<Uuid> HostSessionService::reservedSlots() const {
  std::lock_guard lock(slotLock_);
  return reservedSlots_;
}

std::shared_ptr<HostClientPipelinePort> HostSessionService::pipelineLookup(HostClientID id) const {
  std::lock_guard lock(pipelineLookupLock_);
  auto it = pipelineLookup_.find(id);
  return it == pipelineLookup_.end() ? nullptr : it->second;
}

std::optional<HostSessionService::PeerTransport> HostSessionService::peerTransportLookup(HostClientID id) const {
  std::lock_guard lock(clientRoutesLock_);
  auto it = clientRoutes_.find(id);
  if (it == clientRoutes_.end()) return std::nullopt;
  return it->second.transport;
}

std::set<HostClientID> HostSessionService::peerAuthorizedLookup() const {
  std::set<HostClientID> authorized;
  std::lock_guard lock(clientRoutesLock_);
  for (const auto& [id, route] : clientRoutes_) {
    if (route.authorized) authorized.insert(authorized.end(), id);
  }
  return authorized;
}

std::optional<DisplayInfo> HostSessionService::displayInfoLookup() const {
  std::lock_guard lock(displayInfoLock_);
  return displayInfoLookup_;
}

bool HostSessionService::hasClientRoute(HostClientID id) const {
  std::lock_guard lock(clientRoutesLock_);
  return clientRoutes_.contains(id);
}

void HostSessionService::writeClientRoute(HostClientID client) {
  requireOn(*mainActor_);
  const ClientSession* const session = findClientSession(client);
  const ClientSession::Route route = session ? session->route() : ClientSession::Route{};
  std::lock_guard lock(clientRoutesLock_);
  if (route == ClientSession::Route{}) {
    clientRoutes_.erase(client);
  } else {
    clientRoutes_[client] = route;
  }
}

void HostSessionService::setPeerTransport(HostClientID client, std::optional<PeerTransport> transport) {
  requireOn(*mainActor_);
  ClientSession* const session = transport ? &clientSession(client) : findClientSession(client);
  if (session) session->setTransport(transport);
  writeClientRoute(client);
}

void HostSessionService::setPeerAuthorized(HostClientID client, bool authorized) {
  requireOn(*mainActor_);
  ClientSession* const session = authorized ? &clientSession(client) : findClientSession(client);
  if (session) session->setAuthorized(authorized);
  writeClientRoute(client);
  // The rows show who is authorised.
  if (clients->contains(client)) refreshLiveSessions();
}

void HostSessionService::setDisplayInfo(std::optional<DisplayInfo> info) {
  requireOn(*mainActor_);
  displayInfo_.set(info);
  std::lock_guard lock(displayInfoLock_);
  displayInfoLookup_ = std::move(info);
}

void HostSessionService::setDeskOwner(HostClientID pipelineID, std::optional<HostClientID> owner) {
  std::lock_guard lock(displayInfoLock_);
  if (owner) {
    deskOwnerByPeer_[pipelineID] = *owner;
  } else {
    deskOwnerByPeer_.erase(pipelineID);
  }
}

void HostSessionService::setDisplayInfoFor(HostClientID client, std::optional<DisplayInfo> info) {
  requireOn(*mainActor_);
  std::lock_guard lock(displayInfoLock_);
  if (info) {
    displayInfoByPeer_[client] = std::move(*info);
  } else {
    displayInfoByPeer_.erase(client);
  }
}

// ------------------------------------------------------------------ client life

void HostSessionService::retireClientID(HostClientID client) {
  if (retiredClientIDs->contains(client)) return;
  retiredClientIDs.mutate([&](auto& set) { set.insert(client); });
  retiredClientOrder.mutate([&](auto& order) { order.push_back(client); });
  if (retiredClientOrder->size() > kRetiredClientLimit) {
    const HostClientID oldest = retiredClientOrder->front();
    retiredClientOrder.mutate([](auto& order) { order.erase(order.begin()); });
    retiredClientIDs.mutate([&](auto& set) { set.erase(oldest); });
  }
}

bool HostSessionService::isP2PClient(HostClientID client) const {
  return peerTransportLookup(client) == PeerTransport::p2p;
}

bool HostSessionService::isPeerCleared(HostClientID client) const {
  std::optional<PeerTransport> transport;
  {
    std::lock_guard lock(clientRoutesLock_);
    const auto it = clientRoutes_.find(client);
    if (it == clientRoutes_.end() || !it->second.authorized) return false;
    transport = it->second.transport;
  }
  if (transport == PeerTransport::lan) return lanNetwork->isArmed(client);
  return true;
}

std::optional<std::string> HostSessionService::transportIssuePrefix() const {
  const auto& lan = lanTransportState.get();
  const auto& p2p = p2pTransportState.get();
  const bool lanFailed = lan.which() == ConnectionState::Case::failed;
  const bool p2pFailed = p2p.which() == ConnectionState::Case::failed;
  if (lanFailed && p2pFailed) return "Local/Remote issues — " + lan.failureText() + " / " + p2p.failureText();
  if (lanFailed) return "Local issue — " + lan.failureText();
  if (p2pFailed) return "Remote issue — " + p2p.failureText();
  return std::nullopt;
}

}  // namespace tavrel

// The closures the session service sets once on its transports and services. Each holds the
// service weakly. A "task" reaction copies its arguments and hops to the main actor; a direct
// one runs on the caller's thread and touches only lock-protected mirrors or thread-safe
// services.

#include <cstddef>
#include <mutex>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_message_router.h"
#include "host/session/host_session_service.h"

namespace tavrel {
namespace {

using Self = HostSessionService;
using Weak = std::weak_ptr<HostSessionService>;

// Posts `handler(service)` to the main actor; dropped when the actor or the service is gone.
template <class F>
void task(const Weak& weak, const WeakExecutor& main, F&& handler) {
  main.post([weak, handler = std::forward<F>(handler)]() mutable {
    if (auto self = weak.lock()) handler(*self);
  });
}

std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The latest connection state of a transport, for one main-actor task however many changes
// come before it runs.
class LatestState {
 public:
  // True when the caller is to post the task that takes it.
  bool put(const ConnectionState& state) {
    std::lock_guard lock(lock_);
    state_ = state;
    return !std::exchange(posted_, true);
  }
  ConnectionState take() {
    std::lock_guard lock(lock_);
    posted_ = false;
    return state_;
  }

 private:
  std::mutex lock_;
  ConnectionState state_ = ConnectionState::disconnected();
  bool posted_ = false;
};

Task<std::optional<FileSendStream>> openStreamFor(Weak weak, HostClientID client, Uuid transferID) {
  std::shared_ptr<ClientSessionHandlersPort> handlers;
  if (auto self = weak.lock()) handlers = self->sharedHandlers();
  if (!handlers) co_return std::nullopt;
  Task<std::optional<FileSendStream>> opening = handlers->openFileStream(client, transferID);
  std::optional<FileSendStream> stream = co_await std::move(opening);
  co_return stream;
}

// Sends a service's message to a client through the session, on the main actor.
SendToClient onMessage(const Weak& weak) {
  return [weak](const TavrelMessage& message, HostClientID id) {
    if (auto self = weak.lock()) self->send(message, id);
  };
}

}  // namespace

void HostSessionService::wire() {
  requireOn(*mainActor_);
  wireUnarmedAdmission();
  wireLANTransport();
  wireP2PTransport();
  wireServices();
}

void HostSessionService::wireUnarmedAdmission() {
  const Weak weak = weak_from_this();
  UnarmedAdmission::Callbacks c;
  c.arrive = [weak](const UnarmedAdmission::Arrival& arrival) {
    if (auto self = weak.lock()) self->unarmedClientArrived(arrival);
  };
  c.handle = [weak](HostClientID id, const TavrelMessage& message) {
    if (auto self = weak.lock()) self->handle(message, id);
  };
  c.shed = [weak](HostClientID id, UnarmedAdmission::Transport transport) {
    auto self = weak.lock();
    if (!self) return;
    const std::string reason = "Admission work shed — too many connections without a session";
    if (transport == UnarmedAdmission::Transport::p2p) {
      self->p2pTransport->drop(id, reason);
    } else {
      self->lanNetwork->drop(id, reason);
    }
  };
  unarmedAdmission_ = std::make_shared<UnarmedAdmission>(*mainActor_, UnarmedAdmission::Limits{}, std::move(c));
}

void HostSessionService::wireLANTransport() {
  const Weak weak = weak_from_this();
  const WeakExecutor main = mainActor_->weak();
  const std::shared_ptr<UnarmedAdmission> door = unarmedAdmission_;
  SessionLANTransport::Callbacks c;
  c.allocateClientID = [weak]() -> std::optional<HostClientID> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->reserveSlot();
  };
  // Every dial and drop changes the state: the main actor takes the latest, once per turn.
  auto latest = std::make_shared<LatestState>();
  c.onStateChange = [weak, main, latest](const ConnectionState& state) {
    if (!latest->put(state)) return;
    task(weak, main, [latest](Self& s) { s.updateStatusDetail(latest->take(), std::nullopt); });
  };
  // A dial reaches the main actor only once the client speaks (see UnarmedAdmission).
  c.onClientAdded = [door](HostClientID id) { door->reported(id, UnarmedAdmission::Transport::lan, false); };
  c.onControlReady = [weak](HostClientID id) {
    auto self = weak.lock();
    if (!self) return;
    self->greetingQueue_->post([weak, id] {
      if (auto service = weak.lock()) service->greetLANClient(id);
    });
  };
  // The LAN transport has no release callback: its client's slot is given back here.
  // A client the session never heard of leaves nothing to remove there.
  c.onClientRemoved = [weak, main, door](HostClientID id) {
    auto self = weak.lock();
    if (!self) return;
    self->releaseSlot(id);
    if (door->ended(id) || self->hasClientRoute(id)) task(weak, main, [id](Self& s) { s.removeClient(id); });
  };
  // The owner's microphone goes straight to the sink, from the transport's queue: a main actor
  // busy with video would make it late.
  c.onMicBundle = [sink = std::weak_ptr<HostMicSink>(micSink)](HostClientID id, const AudioBundle& bundle) {
    if (auto mic = sink.lock()) mic->play(id, bundle);
  };
  c.onCameraFrame = [weak, main](HostClientID id, const VideoFrameData& frame) {
    task(weak, main, [id, frame](Self& s) { s.handlers().cameraFrame(id, frame); });
  };
  c.onUDPVideoRouteReady = [weak, main](HostClientID id) {
    task(weak, main, [id](Self& s) { s.handlers().udpVideoRouteReady(id); });
  };
  c.onMediaPathBlocked = [weak, main](HostClientID id, const std::optional<std::string>& problem) {
    task(weak, main, [id, problem](Self& s) { s.handlers().mediaPathBlocked(id, problem); });
  };
  c.onMessage = [weak, main](HostClientID id, const TavrelMessage& message, bool sealed) {
    // The acknowledgement confirms the session keys only when it came sealed with them; a
    // plain one takes its own road so the handshake can refuse it.
    if (!sealed && message.is<msg::LanSessionAck>()) {
      task(weak, main, [id](Self& s) {
        if (!s.retiredClientIDs->contains(id)) s.handlers().handleLANSessionAck(id, false);
      });
      return;
    }
    if (auto self = weak.lock()) self->routeMessage(message, id);
  };
  c.onFileLaneMessage = [weak](HostClientID id, TavrelMessage&& message) {
    if (auto self = weak.lock()) self->router().route(std::move(message), id);
  };
  c.onFileLaneChunk = [weak](HostClientID id, SharedFileChunk&& chunk) {
    if (auto self = weak.lock()) self->router().route(std::move(chunk), id);
  };
  c.onFileLaneClosed = [weak, main](HostClientID id, const std::vector<Uuid>& transfers, const std::string& reason) {
    task(weak, main, [id, transfers, reason](Self& s) { s.handlers().fileLaneClosed(id, transfers, reason); });
  };
  c.onVideoFrameSkipped = [weak](HostClientID id, int count) {
    auto self = weak.lock();
    if (!self) return;
    if (auto pipeline = self->pipelineLookup(id)) pipeline->addSkippedFrames(count);
  };
  lanNetwork->setCallbacks(std::move(c));
}

void HostSessionService::wireP2PTransport() {
  const Weak weak = weak_from_this();
  const WeakExecutor main = mainActor_->weak();
  const std::shared_ptr<UnarmedAdmission> door = unarmedAdmission_;
  SessionP2PTransport::Callbacks c;
  c.allocateClientID = [weak]() -> std::optional<HostClientID> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->reserveSlot();
  };
  c.releaseClientID = [weak](HostClientID id) {
    if (auto self = weak.lock()) self->releaseSlot(id);
  };
  c.onStateChange = [weak, main](const ConnectionState& state) {
    task(weak, main, [state](Self& s) { s.p2pStateChanged(state); });
  };
  // Announced through the door: its authorisation deadline starts on the main actor.
  c.onClientAdded = [door](HostClientID id) { door->reported(id, UnarmedAdmission::Transport::p2p, true); };
  c.onClientRemoved = [weak, main, door](HostClientID id) {
    auto self = weak.lock();
    if (!self) return;
    if (door->ended(id) || self->hasClientRoute(id)) task(weak, main, [id](Self& s) { s.p2pClientRemoved(id); });
  };
  c.onPathKindChanged = [weak, main](HostClientID id, const SessionP2PTransport::RemotePathKind& kind) {
    task(weak, main, [id, kind](Self& s) {
      if (ClientSession* const session = s.findClientSession(id)) session->setP2PPathKind(kind);
    });
  };
  c.isCameraAwaitingKeyframe = [weak] {
    auto self = weak.lock();
    return self && self->cameraSink->isAwaitingKeyframe();
  };
  c.onCameraReorderGap = [weak, main](HostClientID id) {
    task(weak, main, [id](Self& s) { s.handlers().cameraReorderGap(id); });
  };
  c.onSessionSummary = [weak, main](HostClientID, const SessionP2PTransport::RemoteSessionSummary& summary) {
    task(weak, main, [summary](Self& s) { s.p2pLastSessionSummary.set(summary); });
  };
  c.onLinkStats = [weak, main](HostClientID id, const LinkStats& stats) {
    task(weak, main, [id, stats](Self& s) { s.handlers().linkStats(id, stats); });
  };
  c.onVideoFrameSkipped = [weak](HostClientID id, int count) {
    auto self = weak.lock();
    if (!self) return;
    if (auto pipeline = self->pipelineLookup(id)) pipeline->addSkippedFrames(count);
  };
  c.onKeyframeResolved = [weak, main](HostClientID id, double presentationTime, bool delivered) {
    task(weak, main,
         [id, presentationTime, delivered](Self& s) { s.handlers().keyframeResolved(id, presentationTime, delivered); });
  };
  c.onRelayReachChanged = [weak, main](SessionP2PTransport::RelayReach reach) {
    task(weak, main, [reach](Self& s) { s.p2pRelayReach.set(reach); });
  };
  c.onHomeRelaysChanged = [weak, main](const std::vector<std::string>& relays) {
    task(weak, main, [relays](Self& s) { s.homeRelaysChanged(relays); });
  };
  c.onTicketUpdated = [weak, main](const std::string& ticket, const std::optional<std::string>& hint) {
    task(weak, main, [ticket, hint](Self& s) { s.p2pTicketUpdated(ticket, hint); });
  };
  c.onMessage = [weak, sink = std::weak_ptr<HostMicSink>(micSink)](HostClientID id, const TavrelMessage& message) {
    // The owner's microphone goes straight to the sink, as on the LAN.
    if (const auto* mic = message.getIf<msg::MicBundle>()) {
      if (auto mine = sink.lock()) mine->play(id, mic->bundle);
      return;
    }
    if (auto self = weak.lock()) self->routeMessage(message, id);
  };
  p2pTransport->setCallbacks(std::move(c));
}

void HostSessionService::p2pStateChanged(const ConnectionState& state) {
  updateStatusDetail(std::nullopt, state);
  if (state.which() != ConnectionState::Case::advertising) return;
  if (auto endpoint = p2pTransport->localEndpointID()) lanNetwork->setBonjourEndpointID(*endpoint);
}

void HostSessionService::p2pTicketUpdated(const std::string& ticket, const std::optional<std::string>& pathHint) {
  p2pTicket.set(ticket);
  p2pPathHint.set(pathHint);
  const auto endpoint = p2pTransport->localEndpointID();
  p2pEndpointShort.set(endpoint ? std::optional<std::string>(endpoint->substr(0, 10)) : std::nullopt);
  if (auto again = p2pTransport->localEndpointID()) lanNetwork->setBonjourEndpointID(*again);
  if (pairingEnrollmentActive.get()) {
    refreshPairingPayload();
    handlers_->refreshPairingPayload();
  }
}

void HostSessionService::p2pClientAdded(HostClientID client) {
  if (retiredClientIDs->contains(client)) return;
  clientSession(client);
  setPeerTransport(client, PeerTransport::p2p);
  statusDetail.set(std::string(kP2PConnectedWaitingForCaps));
  refreshHolepunchTally();
  handlers_->armAuthorizationDeadline(client);
}

void HostSessionService::p2pClientRemoved(HostClientID client) {
  removeClient(client);
  refreshHolepunchTally();
}

void HostSessionService::refreshHolepunchTally() { p2pHolepunchTally.set(p2pTransport->holepunchTally()); }

void HostSessionService::homeRelaysChanged(const std::vector<std::string>& relays) {
  if (!relays.empty()) knownHomeRelays = relays;
  broadcast(msg::HostRelayInfo{relays});
}

void HostSessionService::wireServices() {
  const Weak weak = weak_from_this();
  const WeakExecutor main = mainActor_->weak();

  handlers_->wireSurfaceCallbacks();
  textFocus->onTextInputFocusChange = [weak](bool focused) {
    if (auto self = weak.lock()) self->handlers().broadcastTextFocus(focused);
  };

  // Clipboard and files.
  clipboardSync->onOutboundText = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->handlers().clipboardOutbound(text);
  };
  input_->pasteboardWrittenHook = [weak, main] {
    task(weak, main, [](Self& s) { s.clipboardSync->watch().ignoreOwnWrite(); });
  };
  fileDrop->senderName = [weak](HostClientID id) -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    const ClientSession* const session = self->findClientSession(id);
    return session ? session->displayName() : std::nullopt;
  };
  std::weak_ptr<InputInjectionServicePort> input = input_;
  fileDrop->onClipboardImage = [input](HostClientID id, const Bytes& image) {
    if (auto service = input.lock()) service->pasteImage(image, id);
  };
  fileDrop->onClipboardText = [input](HostClientID id, const std::string& text) {
    TavrelLogSink::emit("TavrelMac:client=%@ paste text from the file lane len=%d", id.shortID(),
                        static_cast<std::int64_t>(characterCount(text)));
    if (auto service = input.lock()) service->pasteText(text, id);
  };
  // Progress told off the main actor (by the thread that took the chunks, or the disk's): a LAN
  // client's goes straight to the transport, which queues its own sends; behind it, the
  // statuses the main actor sends.
  fileDrop->onProgress = [weak, main](HostClientID id, Uuid transfer, std::uint64_t bytes) {
    auto self = weak.lock();
    if (!self) return;
    msg::FileStatus status{transfer, FileTransferState::receiving, bytes, ""};
    if (self->peerTransportLookup(id) == PeerTransport::lan) return self->lanNetwork->send(status, id);
    task(weak, main, [id, status](Self& s) { s.send(status, id); });
  };
  fileDrop->onStatus = [weak](HostClientID id, Uuid transfer, FileTransferState state, std::uint64_t bytes,
                              const std::string& text) {
    if (auto self = weak.lock()) self->send(msg::FileStatus{transfer, state, bytes, text}, id);
  };
  // A saved client session log tidies its folder; the collector asks through the session.
  fileDrop->onSessionLogSaved = [logs = std::weak_ptr<HostClientLogCollector>(clientLogs)](
                                    const std::filesystem::path& folder) {
    if (auto collector = logs.lock()) collector->prune(folder);
  };
  clientLogs->send = [weak](const TavrelMessage& message, HostClientID id) {
    if (auto self = weak.lock()) self->send(message, id);
  };
  auto onControl = [weak](HostClientID id, const TavrelMessage& message) {
    if (auto self = weak.lock()) self->send(message, id);
  };
  auto openStream = [weak](HostClientID id, Uuid transfer) { return openStreamFor(weak, id, transfer); };
  clipboardMirrorLane->onControl = onControl;
  clipboardMirrorLane->openStream = openStream;
  fileSend->onControl = onControl;
  fileSend->openStream = openStream;

  // App actions: refused while the screen is locked, answered to the client at once.
  appActions->isScreenLocked = [weak] {
    const auto self = weak.lock();
    return !self || self->isScreenLocked.get();
  };
  appActions->report = [weak](HostClientID id, const std::string& bundleID, const std::string& title,
                              const std::string& reason) {
    if (auto self = weak.lock()) self->send(msg::MenuItemState{bundleID, title, reason}, id);
  };
  appActions->activate = [weak](const std::string& bundleID, bool) {
    if (auto self = weak.lock()) self->frontmostApps->activate(bundleID, false);
  };

  // Menus and window commands answer their client the same way, and refuse while locked.
  const auto locked = [weak] {
    const auto self = weak.lock();
    return !self || self->isScreenLocked.get();
  };
  menuBar->send = onMessage(weak);
  menuBar->isScreenLocked = locked;
  menuBar->activate = [weak](const std::string& bundleID, bool launch) {
    if (auto self = weak.lock()) self->frontmostApps->activate(bundleID, launch);
  };
  windowActions->isScreenLocked = locked;
  // Called on the window actions' queue: the session is reached on the main actor.
  windowActions->report = [weak, main](HostClientID id, const std::string& bundleID, const std::string& title,
                                       const std::string& reason) {
    task(weak, main, [id, bundleID, title, reason](HostSessionService& self) {
      self.send(msg::MenuItemState{bundleID, title, reason}, id);
    });
  };
  windowActions->publishedFrontmostBundleID = [weak] {
    const auto self = weak.lock();
    return self ? self->frontmostApps->frontmostBundleID() : std::string();
  };

  // The cursor for clients that draw it themselves.
  cursorService->send = onMessage(weak);
  cursorService->displayBounds = [weak](HostClientID id) -> std::optional<Rect> {
    auto self = weak.lock();
    return self ? self->capturedDisplayBounds(id) : std::nullopt;
  };
  cursorService->deskOwner = [weak](HostClientID id) -> std::optional<HostClientID> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    const auto& desks = self->capture_->desks();
    const auto desk = desks.find(id);
    return desk == desks.end() ? std::nullopt : std::optional<HostClientID>(desk->second.owner);
  };

  // Fill the Screen, the headless display and the virtual-display pool.
  fitScreen->onLingerBegan = [weak] {
    if (auto self = weak.lock()) self->handlers().fitScreenLingerBegan();
  };
  fitScreen->isDisplayAsleep = [weak] {
    auto self = weak.lock();
    return self && self->isDisplayAsleep.get();
  };
  fitScreen->onReshapeApplied = [weak](std::uint32_t display, const VirtualDisplayShape& shape) {
    if (auto self = weak.lock()) self->handlers().reshapeApplied(display, shape);
  };
  fitScreen->onDisplaced = [weak](HostClientID id, const std::string& by) {
    if (auto self = weak.lock()) self->handlers().fitScreenDisplaced(id, by);
  };
  fitScreen->onEnded = [weak](HostClientID id, std::optional<std::uint32_t> display, std::optional<std::string> reason,
                              std::uint32_t fitDisplay) {
    if (auto self = weak.lock()) self->handlers().fitScreenEnded(id, display, reason, fitDisplay);
  };
  headlessDisplay->onLost = [weak] {
    if (auto self = weak.lock()) self->handlers().headlessDisplayLost();
  };
  pool_->onChange = [weak] {
    if (auto self = weak.lock()) self->handlers().refreshSpareDisplayRows();
  };

  // Sound, microphone and camera.
  audio->onFormat = [weak, main](HostClientID id, const AudioStreamFormat& format) {
    task(weak, main, [id, format](Self& s) { s.handlers().audioFormat(id, format); });
  };
  audio->onBundle = [weak](HostClientID id, const AudioBundle& bundle) {
    auto self = weak.lock();
    if (!self) return;
    if (self->isP2PClient(id)) {
      self->p2pTransport->sendAudioBundle(bundle, id);
    } else {
      self->lanNetwork->sendAudioBundle(bundle, id);
    }
  };
  audio->onFailure = [weak, main](HostClientID id, const std::string& text) {
    task(weak, main, [id, text](Self& s) { s.handlers().audioFailed(id, text); });
  };
  audio->onMuteChanged = [weak, main](bool muted, const std::string& reason) {
    task(weak, main, [muted, reason](Self& s) { s.handlers().muteReleased(muted, reason); });
  };
  micService->onActiveChanged = [weak, main](std::optional<HostClientID> owner) {
    task(weak, main, [owner](Self& s) { s.handlers().micOwnerChanged(owner); });
  };
  micService->onFailure = [weak, main](HostClientID id, const std::string& text) {
    task(weak, main, [id, text](Self& s) { s.handlers().micFailed(id, text); });
  };
  micSink->onFailure = [weak, main](const std::string& text) {
    task(weak, main, [text](Self& s) { s.handlers().micSinkFailed(text); });
  };
  cameraService->onActiveChanged = [weak, main](std::optional<HostClientID> owner) {
    task(weak, main, [owner](Self& s) { s.handlers().cameraOwnerChanged(owner); });
  };
  cameraService->onAllowedChanged = [weak, main](bool allowed) {
    task(weak, main, [allowed](Self& s) { s.handlers().cameraAllowedChanged(allowed); });
  };
  cameraService->onFailure = [weak, main](HostClientID id, const std::string& text) {
    task(weak, main, [id, text](Self& s) { s.handlers().cameraFailed(id, text); });
  };
  cameraSink->onFailure = [weak, main](const std::string& text) {
    task(weak, main, [text](Self& s) { s.handlers().cameraSinkFailed(text); });
  };
  cameraSink->onDemandChanged = [weak, main](bool demand) {
    task(weak, main, [demand](Self& s) { s.handlers().cameraDemandChanged(demand); });
  };
  cameraSink->onNeedKeyframe = [weak, main] { task(weak, main, [](Self& s) { s.handlers().cameraNeedsKeyframe(); }); };
  localCamera->onFrame = [weak](const std::shared_ptr<const PixelBuffer>& frame) {
    if (auto self = weak.lock()) self->handlers().localCameraFrame(frame);
  };
  localCamera->onUnavailable = [weak, main](const std::string& text) {
    task(weak, main, [text](Self& s) { s.handlers().localCameraUnavailable(text); });
  };

  // Local activity and notifications.
  localActivity->wantsArrival = [weak] {
    auto self = weak.lock();
    return self && self->handlers().wantsLocalArrival();
  };
  localActivity->onLocalActivity = [weak] {
    if (auto self = weak.lock()) self->handlers().localActivity();
  };
  notificationForwarding->isSomebodyAtThisMac = [weak] {
    auto self = weak.lock();
    return !self || self->isSomebodyAtThisMacForForwarding();
  };
  notificationForwarding->pushRoutes = [weak] {
    auto self = weak.lock();
    return self ? self->handlers().pushRoutes() : std::vector<HostPushRoute>{};
  };
  notificationForwarding->onEnabledChanged = [weak] {
    if (auto self = weak.lock()) self->handlers().forwardingEnabledChanged();
  };
  notificationForwarding->onForward = [weak](const HostNotification& note,
                                             const std::vector<HostPushRoute>& routes) {
    if (auto self = weak.lock()) self->handlers().forwardNotification(note, routes);
  };
  notificationFocusPark->isForwardingArmed = [weak] {
    auto self = weak.lock();
    return self && self->notificationForwarding->isEnabled() && !self->handlers().pushRoutes().empty();
  };
  notificationFocusPark->isSomebodyWatching = [weak] {
    auto self = weak.lock();
    return !self || self->hasStreamingViewer.get();
  };
  notificationFocusPark->isScreenLocked = [weak] {
    auto self = weak.lock();
    return !self || self->isScreenLocked.get();
  };
  notificationFocusPark->isSomebodyAtThisMac = [weak] {
    auto self = weak.lock();
    return !self || self->isSomebodyAtThisMacForFocusPark();
  };

  const bool forwarding = notificationForwarding->isEnabled();
  if (forwarding) {
    notificationForwarding->startWatcher();
  } else {
    notificationForwarding->stopWatcher();
  }
  notificationFocusPark->migrateIfNeeded(forwarding);
  notificationFocusPark->evaluate();
}

void HostSessionService::registerObservers() {
  using Event = SystemNotificationCenters::Event;
  const Weak weak = weak_from_this();
  const WeakExecutor main = mainActor_->weak();
  auto observe = [&](Event event, auto handler) {
    return centers_->addObserver(event, [weak, main, handler] { task(weak, main, handler); });
  };
  displayParameterObserver.set(
      observe(Event::screenParametersChanged, [](Self& s) { s.handlers().displayParametersChanged(); }));
  std::vector<SystemNotificationCenters::Token> tokens;
  tokens.push_back(observe(Event::willSleep, [](Self& s) { s.handlers().willSleep(); }));
  tokens.push_back(observe(Event::didWake, [](Self& s) { s.handlers().didWake(); }));
  tokens.push_back(observe(Event::screensDidSleep, [](Self& s) { s.handlers().displaysAsleep(true); }));
  tokens.push_back(observe(Event::screensDidWake, [](Self& s) { s.handlers().displaysAsleep(false); }));
  sleepObservers.set(std::move(tokens));
}

bool HostSessionService::isSomebodyAtThisMacForForwarding() const {
  if (isDisplayAsleep.get()) return false;
  const auto lastUse = localActivity->lastLocalUseAt();
  if (!lastUse) return false;
  return mainActor_->clock().wallNow() - *lastUse < 30.0;
}

bool HostSessionService::isSomebodyAtThisMacForFocusPark() const {
  if (isDisplayAsleep.get()) return false;
  const auto lastUse = localActivity->lastLocalUseAt();
  if (!lastUse) return false;
  if (const auto& viewerStart = lastViewerStartedAt.get(); viewerStart && *viewerStart > *lastUse) return false;
  return mainActor_->clock().wallNow() - *lastUse < 90.0;
}

}  // namespace tavrel

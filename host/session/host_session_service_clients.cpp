// A client's pipeline from its making to its removal: the closures that link it back to the
// session, the capture surfaces' frame counting, and the ordered removal that forgets a client
// everywhere.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/file_send_acknowledgements.h"
#include "host/session/client_message_router.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

// The capture serving the client runs; with the session gone there is none to run.
Task<CaptureStartResult> ensureCaptureFor(std::weak_ptr<HostSessionService> weak, HostClientID client) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CaptureFailure{CaptureFailureKind::notRunning,
                                                                  "the session service is gone"});
  Task<CaptureStartResult> start = self->captureManagement().ensureCapture(client);
  self.reset();
  const auto result = co_await std::move(start);
  co_return result;
}

}  // namespace

// ------------------------------------------------------------------ making

std::shared_ptr<HostClientPipelinePort> HostSessionService::pipeline(HostClientID client) {
  requireOn(*mainActor_);
  if (auto it = clients->find(client); it != clients->end()) return it->second;
  if (retiredClientIDs->contains(client)) return nullptr;
  // Only a client its transport reported gets one: the retired list is bounded, so a late
  // event about a long-gone client would otherwise make a pipeline nobody ever removes.
  const auto transport = clientTransport(client);
  if (!transport) return nullptr;
  std::shared_ptr<HostClientPipelinePort> made;
  {
    TavrelLogSink::GateScope gate(&connectionDetailLines_);
    made = factory_->makePipeline(client, pipelineClosures(client, *transport == PeerTransport::p2p));
  }
  clients.mutate([&](auto& table) { table[client] = made; });
  // Capabilities that came before the pipeline was made.
  if (const ClientSession* const session = findClientSession(client); session && session->capabilities()) {
    made->handle(msg::ClientCaps{*session->capabilities()});
  }
  idleMemoryTrim_->clientArrived();
  rebuildPipelineLookups();
  refreshLiveSessions();
  TavrelLogSink::emit("TavrelMac:client=%@ pipeline attached (clients=%d)", client.shortID(),
                      static_cast<int>(clients->size()));
  updateStatusDetail();
  return made;
}

PipelineClosures HostSessionService::pipelineClosures(HostClientID client, bool peerToPeer) {
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  PipelineClosures closures;
  closures.peerToPeer = peerToPeer;
  closures.sendControl = [weak, client](const TavrelMessage& message) {
    if (auto self = weak.lock()) self->send(message, client);
  };
  // The client's transport is fixed when it is added, so its road is chosen once here; a frame
  // then goes straight to it, with no lookup on the encode queue.
  const std::shared_ptr<ClientMediaRoutePort> route =
      peerToPeer ? p2pTransport->clientMediaRoute(client) : lanNetwork->clientMediaRoute(client);
  closures.sendVideo = [weak, route](const VideoFrameData& frame) {
    if (!weak.expired()) route->sendVideo(frame);
  };
  closures.getDisplayInfo = [weak, client]() -> std::optional<DisplayInfo> {
    auto self = weak.lock();
    return self ? self->displayInfo(client) : std::nullopt;
  };
  closures.getCrossableDisplays = [weak]() -> std::vector<DisplayInfo> {
    auto self = weak.lock();
    return self ? self->crossableDisplays() : std::vector<DisplayInfo>{};
  };
  closures.setStatusDetail = [weak](std::optional<std::string> text) {
    if (auto self = weak.lock()) self->statusDetail.set(std::move(text));
  };
  closures.onOverlayRefreshNeeded = [weak, main = mainActor_->weak()] {
    main.post([weak] {
      if (auto self = weak.lock()) self->refreshOverlay();
    });
  };
  closures.onPointerClickGlobal = [weak, main = mainActor_->weak()](Point at) {
    main.post([weak, at] {
      if (auto self = weak.lock()) self->textFocus->noteClick(at.x, at.y);
    });
  };
  closures.ensureSharedCapture = [weak, client] { return ensureCaptureFor(weak, client); };
  closures.onPipelineFailed = [weak, client](const std::string& reason,
                                             const std::optional<CaptureFailure>& error) {
    if (auto self = weak.lock()) self->captureManagement().handlePipelineFailure(client, reason, error);
  };
  closures.onViewerActivityChanged = [weak] {
    if (auto self = weak.lock()) {
      self->captureManagement().updateViewerActivity();
      self->refreshLiveSessions();
    }
  };
  closures.onDataSaverModeChanged = [weak, client](DataSaverMode mode) {
    auto self = weak.lock();
    if (!self) return;
    self->captureManagement().updateCaptureFrameRates(std::nullopt);
    const ClientSession* const session = self->findClientSession(client);
    if (session && session->audioOn()) self->audio->setReducedProfile(mode == DataSaverMode::reduced, client);
  };
  closures.wireVideoDepth = [weak, route]() -> std::optional<int> {
    return weak.expired() ? std::nullopt : route->wireVideoDepth();
  };
  return closures;
}

// ------------------------------------------------------------------ capture surfaces

void HostSessionService::wireSurfaceCallbacks(const std::shared_ptr<HostCaptureSurfacePort>& target) {
  if (!target) return;
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  target->onSampleArrived = [weak] {
    if (auto self = weak.lock()) self->sckCallbackFPSCounter.tick();
  };
  target->onCompleteFrame = [weak] {
    if (auto self = weak.lock()) self->captureFPSCounter.tick();
  };
  // The frames themselves go from the surface to its watchers (rebuildPipelineLookups).
}

// ------------------------------------------------------------------ one object per client

ClientSession& HostSessionService::clientSession(HostClientID client) {
  requireOn(*mainActor_);
  auto& slot = clientSessions_[client];
  if (!slot) slot = std::make_unique<ClientSession>(client, *mainActor_);
  return *slot;
}

ClientSession* HostSessionService::findClientSession(HostClientID client) const {
  const auto it = clientSessions_.find(client);
  return it == clientSessions_.end() ? nullptr : it->second.get();
}

const std::map<HostClientID, std::unique_ptr<ClientSession>>& HostSessionService::clientSessions() const {
  return clientSessions_;
}

std::optional<std::string> HostSessionService::clientPhoneEndpointID(HostClientID client) const {
  const ClientSession* const session = findClientSession(client);
  return session ? session->phoneEndpointID() : std::nullopt;
}

std::optional<std::string> HostSessionService::clientDisplayName(HostClientID client) const {
  const ClientSession* const session = findClientSession(client);
  return session ? session->displayName() : std::nullopt;
}

std::vector<HostClientID> HostSessionService::clientIDsWhere(
    const std::function<bool(const ClientSession&)>& test) const {
  std::vector<HostClientID> passing;
  for (const auto& [client, session] : clientSessions_) {
    if (test(*session)) passing.push_back(client);
  }
  return passing;
}

bool HostSessionService::publishLinkProbeTargets() {
  std::vector<LinkProbeTarget> targets;
  for (const auto& [client, session] : clientSessions_) {
    if (session->isLinkProbing()) targets.push_back({client, session->transport().value_or(PeerTransport::lan)});
  }
  const bool any = !targets.empty();
  std::lock_guard lock(linkProbeLock);
  linkProbeTargets = std::move(targets);
  return any;
}

bool HostSessionService::anyClientMediaBlocked() const {
  return std::ranges::any_of(clientSessions_, [](const auto& entry) { return entry.second->mediaBlocked(); });
}

std::optional<HostSessionService::PeerTransport> HostSessionService::clientTransport(HostClientID client) const {
  const ClientSession* const session = findClientSession(client);
  return session ? session->transport() : std::nullopt;
}

bool HostSessionService::isPeerAuthorized(HostClientID client) const {
  const ClientSession* const session = findClientSession(client);
  return session && session->isAuthorized();
}

std::vector<HostClientID> HostSessionService::authorizedClients() const {
  return clientIDsWhere([](const ClientSession& session) { return session.isAuthorized(); });
}

// ------------------------------------------------------------------ removal

namespace {

// Takes the client out of an observable table; true when it was there (observers hear of it
// only then).
template <typename Table>
bool takeOut(Table& table, HostClientID client) {
  if (!table->contains(client)) return false;
  table.mutate([&](auto& t) { t.erase(client); });
  return true;
}

}  // namespace

void HostSessionService::removeClient(HostClientID client) {
  requireOn(*mainActor_);
  // Only removal retires an identifier, so a retired one was removed already: a second removal
  // finds nothing left and tells no service again.
  if (retiredClientIDs->contains(client)) return;
  // What the services write as they let the client go is detail; "pipeline removed" is not.
  TavrelLogSink::GateScope gate(&connectionDetailLines_);
  // 1.-2. From here on the client's late callbacks are ignored.
  retireClientID(client);
  ClientSession* const session = findClientSession(client);
  const std::optional<std::string> phone = session ? session->phoneEndpointID() : std::nullopt;
  // 3.-6.
  captureManagement().closeDesks(client, "its device left", false);
  router_->forgetLastUsedPipeline(client);
  if (session) session->setBudgetShareLine({});
  nearbyPairingClientRemoved(client);
  // 7.-10. Off the main actor the client stops counting as cleared here.
  if (session && session->transport()) setPeerTransport(client, std::nullopt);
  if (session) {
    session->setPhoneEndpointID(std::nullopt);
    session->setCapabilities(std::nullopt);
    session->setDisplayName(std::nullopt);
    session->setDeviceKind(std::nullopt);
    session->setFeatures(std::nullopt);
  }
  if (session && session->isAuthorized()) {
    setPeerAuthorized(client, false);
    lastAuthorizedPeerLeftAt = mainActor_->clock().wallNow();
    if (authorizedClients().empty()) captureManagement().armDeviceGraceWatch();
  }
  if (session) session->setConnectedAt(std::nullopt);
  // 11.-17. The display the device watched is where its next connection starts.
  if (addedDisplays_) addedDisplays_->unwatch(client);
  capture_->forgetFitStreamHold(client);
  if (session) {
    session->setLastSentMacDisplays(std::nullopt);
    session->setLastSentDisplayList(std::nullopt);
    session->setChosenDisplay(std::nullopt);
  }
  std::shared_ptr<HostCapturePort> side = capture_->takeClientSideCapture(client);
  if (phone) {
    if (side && side->fixedDisplayID) {
      displayDeviceLeftOn[*phone] = *side->fixedDisplayID;
    } else {
      displayDeviceLeftOn.erase(*phone);
    }
  }
  {
    std::lock_guard lock(displayInfoLock_);
    displayInfoByPeer_.erase(client);
    deskOwnerByPeer_.erase(client);
  }
  if (side) {
    mainActor_->post([weak = weak_from_this(), side] {
      if (auto self = weak.lock()) self->captureManagement().scheduleSurfaceStop(side, "its device left");
    });
  }
  capture_->forgetNoDisplayRetries(client);
  // 18.-24. Sound, microphone and camera are given up when the client had them.
  if (session) session->setLogMark(std::nullopt);
  noteActiveSessionsToLog();
  if (session) {
    session->setHeldFitScreenRequest(std::nullopt);
    session->setFitRequestHeldForReshape(std::nullopt);
    session->setPrefersCurtain(std::nullopt);
    session->setFitScreenAsk(std::nullopt);
    session->setAudioAsk(false);
  }
  capture_->forgetStartOwedToWake(client);
  if (session && session->audioOn()) {
    session->setAudioOn(false);
    audio->setListening(false, client, false);
  }
  if (session) {
    session->setMuteAsk(std::nullopt);
    session->setMicAsk(false);
  }
  micService->clientLeft(client);
  if (session) session->setCameraAsk(false);
  cameraService->clientLeft(client);
  if (session) {
    session->setHoldsStreamForFit(false);
    session->setMediaBlocked(false);
  }
  if (!anyClientMediaBlocked()) mediaPathProblem.set(std::nullopt);
  if (session) {
    session->setVideoRouted(false);
    session->setLANUDPReady(false);
  }
  // 25.-31. The transports and the services that keep something per client.
  clearLANHandshake(client);
  lanNetwork->wipeLANSession(client);
  if (session && session->isLinkProbing()) {
    session->setLinkProbing(false);
    captureManagement().refreshLinkProbes();
  }
  fileDrop->peerDropped(client);
  fileSend->peerDropped(client);
  clipboardMirrorLane->peerDropped(client);
  clientLogs->forget(client);
  if (session && session->fileSendAcks()) {
    const auto book = session->fileSendAcks();
    session->setFileSendAcks(nullptr);
    book->endAll();
  }
  if (contextMenus_) contextMenus_->peerDropped(client);
  cursorService->peerDropped(client);
  handlers_->clientRemoved(client);
  // 32. Fill the Screen: a display the client filled is parked for its return, or ends
  // (lingering for the same phone when no other device is connected).
  const bool owner = fitScreen->activeOwner() == client;
  bool onlyThisDevice = owner;
  for (const auto& [other, pipeline] : clients.get()) {
    if (!onlyThisDevice) break;
    if (other == client) continue;
    const ClientSession* const otherSession = findClientSession(other);
    const auto otherPhone = otherSession ? otherSession->phoneEndpointID() : std::nullopt;
    onlyThisDevice = phone && otherPhone && *otherPhone == *phone;
  }
  captureManagement().settleFitScreenAfterPeerDrop(client, owner, onlyThisDevice);
  // 33.-34.
  releaseSlot(client);
  std::shared_ptr<HostClientPipelinePort> pipeline;
  if (auto it = clients->find(client); it != clients->end()) {
    pipeline = it->second;
    clients.mutate([&](auto& t) { t.erase(client); });
  }
  // Whatever of the client was not forgotten above goes with its object.
  clientSessions_.erase(client);
  if (!pipeline) {
    // The router may have counted messages of a client that never got a pipeline. Nothing was
    // prepared for it, so there is nothing to trim: a flood of such clients costs no trims.
    router_->forget(client);
    refreshLiveSessions();
    updateStatusDetail();
    return;
  }
  rebuildPipelineLookups();
  pipeline->logSessionEnd();
  input_->flushInput(client);
  pipeline->stop();
  input_->forgetClient(client);
  // After the lookups dropped the pipeline, so no message can log for the client again.
  router_->forget(client);
  {
    TavrelLogSink::GateScope ungated(nullptr);
    TavrelLogSink::emit("TavrelMac:client=%@ pipeline removed (clients=%d)", client.shortID(),
                        static_cast<int>(clients->size()));
  }
  refreshOverlay();
  updateClipboardWatching();
  refreshCurtain();
  captureManagement().updateCaptureCursors();
  refreshLiveSessions();
  broadcastMacDisplays();
  if (!clients->empty()) {
    captureManagement().updateViewerActivity();
  } else {
    captureManagement().scheduleSurfaceStop(pinnedCapture, "last peer left");
    updateTextFocusWatching();
  }
  refreshLiveSessions();
  updateStatusDetail();
  idleMemoryTrim_->clientLeft(clients->size());
}

// The pasteboard is watched exactly while some authorised client has a video route.
void HostSessionService::updateClipboardWatching() {
  requireOn(*mainActor_);
  bool wanted = false;
  for (const auto& [id, pipeline] : clients.get()) {
    if (isPeerAuthorized(id) && pipeline->snapshot().hasVideoRoute) {
      wanted = true;
      break;
    }
  }
  auto& watch = clipboardSync->watch();
  if (wanted) {
    watch.start([weak = std::weak_ptr<ClipboardSyncServicePort>(clipboardSync)] {
      if (auto sync = weak.lock()) sync->pasteboardChanged();
    });
  } else {
    watch.stop();
  }
}

}  // namespace tavrel

// A client's pipeline from its making to its removal: the closures that link it back to the
// session, the capture surfaces' fan-out of frames to the pipelines, and the ordered removal
// that forgets a client everywhere.
#include <string>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_message_router.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

// The capture serving the client runs; with the session gone there is none to run.
Task<neighbour::CaptureStartResult> ensureCaptureFor(std::weak_ptr<HostSessionService> weak, HostClientID client) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(neighbour::CaptureFailure{neighbour::CaptureFailureKind::notRunning,
                                                                  "the session service is gone"});
  Task<neighbour::CaptureStartResult> start = self->captureManagement().ensureCapture(client);
  self.reset();
  const auto result = co_await std::move(start);
  co_return result;
}

}  // namespace

// ------------------------------------------------------------------ making

std::shared_ptr<neighbour::HostClientPipeline> HostSessionService::pipeline(HostClientID client) {
  requireOn(*mainActor_);
  if (auto it = clients->find(client); it != clients->end()) return it->second;
  if (retiredClientIDs->contains(client)) return nullptr;
  // Only a client its transport reported gets one: the retired list is bounded, so a late
  // event about a long-gone client would otherwise make a pipeline nobody ever removes.
  const auto transport = peerTransport->find(client);
  if (transport == peerTransport->end()) return nullptr;
  auto made = factory_->makePipeline(client, pipelineClosures(client, transport->second == PeerTransport::p2p));
  clients.mutate([&](auto& table) { table[client] = made; });
  rebuildPipelineLookups();
  refreshLiveSessions();
  TavrelLogSink::emit("TavrelMac:client=%@ pipeline attached (clients=%d)", client.shortID(),
                      static_cast<int>(clients->size()));
  updateStatusDetail();
  return made;
}

neighbour::PipelineClosures HostSessionService::pipelineClosures(HostClientID client, bool peerToPeer) {
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  neighbour::PipelineClosures closures;
  closures.peerToPeer = peerToPeer;
  closures.sendControl = [weak, client](const TavrelMessage& message) {
    if (auto self = weak.lock()) self->send(message, client);
  };
  closures.sendVideo = [weak, client](const VideoFrameData& frame) {
    if (auto self = weak.lock()) self->sendVideo(frame, client);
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
                                             const std::optional<neighbour::CaptureFailure>& error) {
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
    if (self->peerAudioOn->contains(client)) self->audio->setReducedProfile(mode == DataSaverMode::reduced, client);
  };
  closures.wireVideoDepth = [weak, client]() -> std::optional<int> {
    auto self = weak.lock();
    return self ? self->p2pTransport->videoUniDepth(client) : std::nullopt;
  };
  return closures;
}

// The encode queue, for every frame: one look at the transport lookup, then that transport.
void HostSessionService::sendVideo(const VideoFrameData& frame, HostClientID client) {
  if (isP2PClient(client)) {
    p2pTransport->sendVideo(frame, client);
  } else {
    lanNetwork->sendVideo(frame, client);
  }
}

// ------------------------------------------------------------------ capture surfaces

void HostSessionService::wireSurfaceCallbacks(const std::shared_ptr<neighbour::HostCaptureSurface>& target) {
  if (!target) return;
  const std::weak_ptr<HostSessionService> weak = weak_from_this();
  target->onSampleArrived = [weak] {
    if (auto self = weak.lock()) self->sckCallbackFPSCounter.tick();
  };
  target->onCompleteFrame = [weak] {
    if (auto self = weak.lock()) self->captureFPSCounter.tick();
  };
  // The shared surface feeds the shared fan-out; any other its own list, found by identity.
  const void* side = target == surface ? nullptr : target.get();
  target->onFrameFanOut = [weak, side](const neighbour::CaptureSample& frame,
                                       const std::optional<std::vector<Rect>>& dirty) {
    if (auto self = weak.lock()) self->fanOutFrame(frame, dirty, side);
  };
}

void HostSessionService::fanOutFrame(const neighbour::CaptureSample& frame, const std::optional<std::vector<Rect>>& dirty,
                                     const void* sideSurface) const {
  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> targets;
  {
    std::lock_guard lock(pipelineLookupLock_);
    if (!sideSurface) {
      targets = pipelineFanOut_;
    } else if (auto it = sideFanOut_.find(sideSurface); it != sideFanOut_.end()) {
      targets = it->second;
    }
  }
  // Outside the lock: a pipeline's crop hand-off must not hold up the lookups.
  for (const auto& pipeline : targets) pipeline->ingest(frame, dirty);
}

// ------------------------------------------------------------------ removal

void HostSessionService::removeClient(HostClientID client) {
  requireOn(*mainActor_);
  const bool known = clients->contains(client) || peerTransport->contains(client);
  // 1.-2. From here on the client's late callbacks are ignored.
  retireClientID(client);
  const auto phoneEntry = peerPhoneEndpointID->find(client);
  const std::optional<std::string> phone =
      phoneEntry == peerPhoneEndpointID->end() ? std::nullopt : std::optional<std::string>(phoneEntry->second);
  // 3.-6.
  captureManagement().closeDesks(client, "its device left", false);
  router_->forget(client);
  budgetShareLine.erase(client);
  nearbyPairingClientRemoved(client);
  // 7.-10.
  if (peerTransport->contains(client)) {
    peerTransport.mutate([&](auto& t) { t.erase(client); });
    copyPeerTransportToLookup();
  }
  for (auto* table : {&peerDisplayNames, &peerPhoneEndpointID}) {
    if (table->get().contains(client)) table->mutate([&](auto& t) { t.erase(client); });
  }
  if (peerDeviceKind->contains(client)) peerDeviceKind.mutate([&](auto& t) { t.erase(client); });
  if (peerClientFeatures->contains(client)) peerClientFeatures.mutate([&](auto& t) { t.erase(client); });
  if (peerAuthorized_->contains(client)) {
    setPeerAuthorized(client, false);
    lastAuthorizedPeerLeftAt = mainActor_->clock().wallNow();
  }
  if (peerConnectedAt->contains(client)) peerConnectedAt.mutate([&](auto& t) { t.erase(client); });
  // 12.-17. The display the device watched is where its next connection starts.
  viewersWaitingOnAddedDisplays.erase(client);
  fitStreamHoldTokens.erase(client);
  lastSentMacDisplays.erase(client);
  lastSentDisplayList.erase(client);
  peerChosenDisplay.erase(client);
  std::shared_ptr<neighbour::HostCapture> side;
  if (auto it = peerSideCapture.find(client); it != peerSideCapture.end()) {
    side = it->second;
    peerSideCapture.erase(it);
  }
  if (phone) {
    if (side && side->fixedDisplayID) {
      displayDeviceLeftOn[*phone] = *side->fixedDisplayID;
    } else {
      displayDeviceLeftOn.erase(*phone);
    }
  }
  {
    std::lock_guard lock(displayInfoLock_);
    displayInfoByPeer.erase(client);
    deskOwnerByPeer.erase(client);
  }
  if (side) {
    mainActor_->post([weak = weak_from_this(), side] {
      if (auto self = weak.lock()) self->captureManagement().scheduleSurfaceStop(side, "its device left");
    });
  }
  noDisplayRetry.erase(client);
  // 18.-24.
  if (peerLogMark->contains(client)) peerLogMark.mutate([&](auto& t) { t.erase(client); });
  noteActiveSessionsToLog();
  for (auto* table : {&heldFitScreenRequests, &fitRequestsHeldForReshape}) {
    if (table->get().contains(client)) table->mutate([&](auto& t) { t.erase(client); });
  }
  if (peerPrefersCurtain->contains(client)) peerPrefersCurtain.mutate([&](auto& t) { t.erase(client); });
  if (peerFitScreenAsk->contains(client)) peerFitScreenAsk.mutate([&](auto& t) { t.erase(client); });
  if (peerMuteAsk->contains(client)) peerMuteAsk.mutate([&](auto& t) { t.erase(client); });
  pipelinesOwedStartAtWake.erase(client);
  for (auto* table : {&peerAudioAsk, &peerAudioOn, &peerMicAsk, &peerCameraAsk, &peersHoldingStreamForFit,
                      &blockedMediaPeers, &peerVideoRouted, &peerLANUDPReady, &linkProbePeers}) {
    if (table->get().contains(client)) table->mutate([&](auto& t) { t.erase(client); });
  }
  if (blockedMediaPeers->empty()) mediaPathProblem.set(std::nullopt);
  // 25.-26.
  if (known) {
    clearLANHandshake(client);
    lanNetwork->wipeLANSession(client);
    // 28.-31. What the client session layer and its services keep per client.
    handlers_->clientRemoved(client);
  }
  // 32. Fill the Screen: a display the client filled is parked for its return, or ends
  // (lingering for the same phone when no other device is connected).
  const bool owner = fitScreen->activeOwner() == client;
  bool onlyThisDevice = owner;
  for (const auto& [other, pipeline] : clients.get()) {
    if (!onlyThisDevice) break;
    if (other == client) continue;
    const auto otherPhone = peerPhoneEndpointID->find(other);
    onlyThisDevice = phone && otherPhone != peerPhoneEndpointID->end() && otherPhone->second == *phone;
  }
  if (known) captureManagement().settleFitScreenAfterPeerDrop(client, owner, onlyThisDevice);
  // 33.-34.
  releaseSlot(client);
  std::shared_ptr<neighbour::HostClientPipeline> pipeline;
  if (auto it = clients->find(client); it != clients->end()) {
    pipeline = it->second;
    clients.mutate([&](auto& t) { t.erase(client); });
  }
  if (!pipeline) {
    refreshLiveSessions();
    updateStatusDetail();
    return;
  }
  rebuildPipelineLookups();
  pipeline->logSessionEnd();
  input_->flushInput(client);
  pipeline->stop();
  input_->forgetClient(client);
  TavrelLogSink::emit("TavrelMac:client=%@ pipeline removed (clients=%d)", client.shortID(),
                      static_cast<int>(clients->size()));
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
}

// The pasteboard is watched exactly while some authorised client has a video route.
void HostSessionService::updateClipboardWatching() {
  requireOn(*mainActor_);
  bool wanted = false;
  for (const auto& [id, pipeline] : clients.get()) {
    if (peerAuthorized_->contains(id) && pipeline->hasVideoRoute) {
      wanted = true;
      break;
    }
  }
  auto& watch = clipboardSync->watch();
  if (wanted) {
    watch.start([weak = std::weak_ptr<neighbour::ClipboardSyncService>(clipboardSync)] {
      if (auto sync = weak.lock()) sync->pasteboardChanged();
    });
  } else {
    watch.stop();
  }
}

}  // namespace tavrel

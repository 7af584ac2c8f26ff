// The client-ready step: once a client may be served and its video can reach it, it is marked
// routed, brought up to date with the Mac's state and given the wishes its capabilities
// carried (each consumed once). Also the LAN media callbacks and the removal follow-ups.
#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

namespace {

using PeerTransport = HostSessionService::PeerTransport;

constexpr std::string_view kLocalCameraLive =
    "This computer is using its own camera right now. Turn Camera on again to use this device’s instead.";

// Consumes one of the client's wishes; true when it had it.
bool takeAsk(HostSessionService& service, HostClientID client, bool (ClientSession::*asks)() const,
             void (ClientSession::*setAsks)(bool)) {
  ClientSession* const session = service.findClientSession(client);
  if (!session || !(session->*asks)()) return false;
  (session->*setAsks)(false);
  return true;
}

bool holdsStreamForFit(const HostSessionService& service, HostClientID client) {
  const ClientSession* const session = service.findClientSession(client);
  return session && session->holdsStreamForFit();
}

std::optional<bool> prefersCurtain(const HostSessionService& service, HostClientID client) {
  const ClientSession* const session = service.findClientSession(client);
  return session ? session->prefersCurtain() : std::nullopt;
}

// The display list as the client sees it: its own display marked active.
std::vector<CaptureDisplayDescriptor> displayListFor(const HostSessionService& service, HostClientID client) {
  std::optional<std::uint32_t> own = service.captureManagement().pinnedCaptureDisplayID();
  const auto& sideCaptures = service.captureManagement().clientSideCaptures();
  if (auto side = sideCaptures.find(client); side != sideCaptures.end() && side->second &&
                                             side->second->fixedDisplayID) {
    own = side->second->fixedDisplayID;
  }
  std::vector<CaptureDisplayDescriptor> list = service.availableCaptureDisplays.get();
  for (auto& entry : list) entry.isActive = own && entry.displayID == *own;
  return list;
}

}  // namespace

void ClientSessionHandlers::udpVideoRouteReady(HostClientID client) {
  auto s = session();
  // Reports about a client the transport no longer has (retired, or gone too long ago to be
  // on the retired list) make no state.
  if (!s || s->retiredClientIDs->contains(client) || !s->clientTransport(client)) return;
  s->clientSession(client).setLANUDPReady(true);
  clientReady(client);
}

void ClientSessionHandlers::clientReady(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  // 1. Gate: a LAN client passes at the later of its arming and its UDP route.
  ClientSession* const clientState = service.findClientSession(client);
  if (!clientState || !clientState->isAuthorized()) return;
  const bool p2p = clientState->transport() == PeerTransport::p2p;
  if (!p2p && (!clientState->isLANUDPReady() || !service.lanNetwork->isArmed(client))) return;
  // The client's pipeline was made as it was cleared (armed, or admitted on the peer-to-peer
  // transport), never at its dial.
  if (!service.pipeline(client)) return;

  // 2.-5.
  const bool newlyRouted = !clientState->isVideoRouted();
  if (newlyRouted) clientState->setVideoRouted(true);
  if (newlyRouted) restoreDisplayOnReturn(service, client);
  fitScreenFromCaps(service, client);
  // A lingering Fill the Screen display may be parked for this viewer first.
  if (!holdsStreamForFit(service, client) && service.captureManagement().parkLingeringDisplayForViewer(client)) {
    if (auto pipeline = service.pipeline(client)) pipeline->videoRouteReady();
  }
  // 6.
  std::vector<CaptureDisplayDescriptor> list = service.availableCaptureDisplays.get();
  if (list.empty()) list = service.refreshAvailableCaptureDisplays();
  if (service.captureManagement().clientSideCaptures().contains(client)) list = displayListFor(service, client);
  service.send(msg::DisplayList{list}, client);
  // 7.-8. The curtain wish stays recorded.
  if (const auto wish = prefersCurtain(service, client)) {
    const bool ask = *wish;
    TavrelLogSink::emit("TavrelMac:curtain from caps peer=%@ ask=%d", client.shortID(), ask ? 1 : 0);
    if (!(ask && isUsedAsDisplay(client))) service.setCurtain(ask, service.holderKey(client));
  }
  service.send(msg::CurtainState{service.curtainHostHeld.get() || !service.curtainRemoteHolders->empty()}, client);
  // 9.-12. Wishes, consumed once.
  if (takeAsk(service, client, &ClientSession::audioAsk, &ClientSession::setAudioAsk)) {
    TavrelLogSink::emit("TavrelMac:audio from caps peer=%@", client.shortID());
    setAudio(true, client);
  }
  if (takeAsk(service, client, &ClientSession::cameraAsk, &ClientSession::setCameraAsk)) {
    if (service.isLocalCameraArmed.get()) {
      TavrelLogSink::emit("TavrelMac:camera caps restore refused peer=%@ — this Mac's own camera is live",
                          client.shortID());
      service.send(msg::CameraState{false, std::string(kLocalCameraLive)}, client);
    } else {
      TavrelLogSink::emit("TavrelMac:camera from caps peer=%@", client.shortID());
      setMicOrCamera(true, client, MediaDevice::camera);
    }
  }
  if (takeAsk(service, client, &ClientSession::micAsk, &ClientSession::setMicAsk)) {
    TavrelLogSink::emit("TavrelMac:mic from caps peer=%@", client.shortID());
    setMicOrCamera(true, client, MediaDevice::microphone);
  }
  if (ClientSession* const session = service.findClientSession(client); session && session->muteAsk()) {
    const bool ask = *session->muteAsk();
    session->setMuteAsk(std::nullopt);
    TavrelLogSink::emit("TavrelMac:mute from caps peer=%@ ask=%d", client.shortID(), ask ? 1 : 0);
    service.setHostMute(ask, service.holderKey(client), service.clientDisplayName(client).value_or("A device"));
  }
  // 13. Keep Mac Silent restored at start waited for a device.
  if (newlyRouted && service.isMuteAwaitingFirstPeer.get()) {
    TavrelLogSink::emit("TavrelMac:mute applied — device connected");
    service.isMuteAwaitingFirstPeer.set(false);
    const auto holder = service.muteHolderName();
    service.audio->setMuteHeld(holder.has_value());
    service.muteNote.set(muteNoteText(holder.value_or("A device"), holder.has_value()));
    const bool active = service.muteHostHeld.get() || !service.muteRemoteHolders->empty();
    for (HostClientID other : service.authorizedClients()) {
      if (other != client && service.isPeerCleared(other)) service.send(msg::HostMuteState{active, ""}, other);
    }
  }
  // 14.-18. The Mac's state.
  service.send(msg::HostMuteState{service.muteHolderName().has_value(), ""}, client);
  service.send(msg::HostDisplayState{service.isDisplayAsleep.get()}, client);
  service.send(msg::HostLockState{service.isScreenLocked.get()}, client);
  service.send(msg::TextInputFocus{service.textFocus->isFocused()}, client);
  const auto kindOverride = service.hostMacKindOverride.get();
  service.send(msg::HostMacKind{.presented = kindOverride ? kindOverride : currentHostMacKind(),
                                .override = kindOverride},
               client);
  // 19. Notification key catch-up for a trusted phone.
  if (const auto phone = service.clientPhoneEndpointID(client); phone && service.trustedPhones().isTrusted(*phone)) {
    if (auto key = service.trustedPhones().notificationKey(*phone)) {
      service.send(msg::NotificationKey{*key}, client);
      TavrelLogSink::emit("TavrelMac:client=%@ notification key sent (catch-up)", client.shortID());
    }
  }
  // 20.-23.
  const auto& apps = *service.frontmostApps;
  service.send(msg::HostAppList{apps.appList(), apps.frontmostBundleID()}, client);
  service.send(msg::HostDockApps{apps.dockApps()}, client);
  service.send(msg::HostRunningApps{apps.runningApps()}, client);
  service.send(msg::HostFeatures{service.currentHostFeatures()}, client);
  if (const ClientSession* const session = service.findClientSession(client);
      session && session->hasFeature(ClientFeatures::displays)) {
    sendMacDisplays(service, client);
  }
  service.send(msg::HostRelayInfo{service.knownHomeRelays}, client);
  // 24.-28.
  if (newlyRouted && service.isCurtainAwaitingFirstPeer.get()) {
    TavrelLogSink::emit("TavrelMac:curtain raised — device connected");
    service.isCurtainAwaitingFirstPeer.set(false);
  }
  if (p2p) service.p2pTransport->publishMediaRoute(client);
  service.updateClipboardWatching();
  service.refreshCurtain();
  service.captureManagement().updateCaptureCursors();
  service.refreshLiveSessions();
  service.broadcastMacDisplays();
  // 29. The client's session logs are asked for a while later.
  service.clientLogs->scheduleCollection(client, service.clientDisplayName(client).value_or("Device"));
}

void ClientSessionHandlers::restoreDisplayOnReturn(HostSessionService& service, HostClientID client) {
  const auto phone = service.clientPhoneEndpointID(client);
  if (!phone) return;
  const auto left = service.displayDeviceLeftOn.find(*phone);
  if (left == service.displayDeviceLeftOn.end()) return;
  const std::uint32_t display = left->second;
  service.displayDeviceLeftOn.erase(left);
  if (service.captureManagement().clientSideCaptures().contains(client) ||
      service.captureManagement().pinnedCaptureDisplayID() == display) {
    return;
  }
  const auto online = service.onlineDisplayIDs();
  if (std::ranges::find(online, display) == online.end()) {
    TavrelLogSink::emit("TavrelMac:client=%@ not back on display %u — it is not up any more", client.shortID(), display);
    return;
  }
  if (service.captureManagement().handleSelectDisplay(display, client)) {
    TavrelLogSink::emit("TavrelMac:client=%@ back on display %u, where its last connection ended", client.shortID(),
                        display);
  }
}

void ClientSessionHandlers::fitScreenFromCaps(HostSessionService& service, HostClientID client) {
  ClientSession* const session = service.findClientSession(client);
  if (!session || !session->fitScreenAsk()) return;
  const ClientCapabilities::FitScreenAsk size = *session->fitScreenAsk();
  session->setFitScreenAsk(std::nullopt);
  TavrelLogSink::emit("TavrelMac:client=%@ fitscreen from caps %ux%u — holding the stream until it lands",
                      client.shortID(), size.pixelWidth, size.pixelHeight);
  session->setHoldsStreamForFit(true);
  service.captureManagement().renewFitStreamHoldToken(client);
  handleFitScreenRequest(msg::FitScreenRequest{true, size.pixelWidth, size.pixelHeight, true}, client);
}

void ClientSessionHandlers::sendMacDisplays(HostSessionService& service, HostClientID client) {
  std::vector<MacDisplayEntry> list = service.captureManagement().macDisplays(client);
  service.clientSession(client).setLastSentMacDisplays(list);
  const auto shape = service.captureManagement().displayShapes(list);
  service.send(msg::MacDisplays{std::move(list), shape}, client);
}

// ------------------------------------------------------------------ LAN media callbacks

void ClientSessionHandlers::micBundle(HostClientID client, const AudioBundle& bundle) {
  auto s = session();
  if (s && s->micService->owner() == client) s->micSink->receive(bundle);
}

void ClientSessionHandlers::cameraFrame(HostClientID client, const VideoFrameData& frame) {
  auto s = session();
  if (s && s->cameraService->owner() == client) s->cameraSink->feed(frame);
}

void ClientSessionHandlers::mediaPathBlocked(HostClientID client, const std::optional<std::string>& problem) {
  auto s = session();
  if (!s || s->retiredClientIDs->contains(client) || !s->clientTransport(client)) return;
  mediaPathChanged(client, problem);
}

void ClientSessionHandlers::mediaPathChanged(HostClientID client, const std::optional<std::string>& problem) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  const std::string name = service.clientDisplayName(client).value_or(client.shortID());
  if (!problem) {
    service.localNetworkSeenWorking.set(true);
  } else if (*problem == HostSessionService::kLocalNetworkOffProblem) {
    service.localNetworkSeenWorking.set(false);
  }
  if (problem) {
    service.mediaPathProblem.set(*problem);
    ClientSession& session = service.clientSession(client);
    if (session.mediaBlocked()) return;
    session.setMediaBlocked(true);
    TavrelLogSink::emit("TavrelMac:client=%@ media path blocked — %@", client.shortID(), *problem);
    service.statusDetail.set("Can’t send video to " + name + " — " + *problem + ".");
    return;
  }
  ClientSession* const session = service.findClientSession(client);
  if (!session || !session->mediaBlocked()) return;
  session->setMediaBlocked(false);
  TavrelLogSink::emit("TavrelMac:client=%@ media path recovered", client.shortID());
  if (!service.anyClientMediaBlocked()) {
    service.statusDetail.set(std::nullopt);
    service.mediaPathProblem.set(std::nullopt);
  }
}

// ------------------------------------------------------------------ removal follow-ups

// The session core has taken the client out of every table, ended its file sends and retired
// its identifier; what is left here is the probe timer, which stops with the last prober.
void ClientSessionHandlers::clientRemoved(HostClientID client) {
  if (auto s = session()) forgetLinkProbe(*s, client);
}

}  // namespace tavrel

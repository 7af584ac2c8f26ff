// The client session layer's small handlers: forwards to the session service's own steps, the
// text-focus and mute broadcasts, and the shared helpers of the other client_sessions files.
#include "host/session/client_session_handlers.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/machine_fingerprint.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

void ClientSessionHandlers::refuse(HostSessionService& service, HostClientID client,
                                   const std::optional<std::string>& status, const std::string& reason) {
  if (status) service.statusDetail.set(*status);
  service.dropClient(client, reason);
}

std::optional<std::string> ClientSessionHandlers::machineFingerprint(const HostSessionService& service) {
  if (service.hostingHooks.machineFingerprint) return service.hostingHooks.machineFingerprint();
  return MachineFingerprint::current();
}

bool ClientSessionHandlers::isLAN(const HostSessionService& service, HostClientID client) const {
  return service.clientTransport(client) == HostSessionService::PeerTransport::lan;
}

void ClientSessionHandlers::notServed(HostClientID client, const std::string& what) {
  TavrelLogSink::emit("TavrelMac:client=%@ %@ not served yet on this host", client.shortID(), what);
}

// The system's notice of a display change: the list is refreshed, and the capture follows (a
// display a client watched may have gone, the pinned one may have changed shape or come back).
void ClientSessionHandlers::displayParametersChanged() {
  auto s = session();
  if (!s) return;
  s->refreshAvailableCaptureDisplays();
  s->captureManagement().handleDisplayParametersChanged();
}

// ------------------------------------------------------------------ requests handed on

void ClientSessionHandlers::handlePairingHello(const msg::PairingHello& hello, HostClientID client) {
  if (auto s = session()) s->handlePairingHello(hello, client);
}

void ClientSessionHandlers::handlePairingConfirm(HostClientID client) {
  if (auto s = session()) s->handlePairingConfirm(client);
}

void ClientSessionHandlers::setHostIdentity(const msg::SetHostIdentity& identity, HostClientID) {
  if (auto s = session()) s->setHostIdentity(identity.name, identity.kind);
}

std::string ClientSessionHandlers::holderKey(HostClientID client) {
  auto s = session();
  return s ? s->holderKey(client) : client.shortID();
}

void ClientSessionHandlers::setCurtain(bool enabled, const std::string& holderKey) {
  if (auto s = session()) s->setCurtain(enabled, holderKey);
}

void ClientSessionHandlers::setHostMute(bool enabled, const std::string& holderKey, const std::string& name) {
  if (auto s = session()) s->setHostMute(enabled, holderKey, name);
}

void ClientSessionHandlers::setPushToken(const std::string& token, bool isProduction, const std::string& endpointID) {
  if (auto s = session()) s->trustedPhones().setPushToken(token, isProduction, endpointID);
}

std::optional<Bytes> ClientSessionHandlers::notificationKey(const std::string& endpointID) {
  auto s = session();
  return s ? s->trustedPhones().notificationKey(endpointID) : std::nullopt;
}

void ClientSessionHandlers::fileLaneClosed(HostClientID client, const std::vector<Uuid>& transfers,
                                           const std::string& reason) {
  auto s = session();
  if (!s) return;
  for (const auto& transfer : transfers) s->fileDrop->transferEnded(client, transfer, reason);
}

// Only the camera's owner sends the frames whose order matters.
void ClientSessionHandlers::cameraReorderGap(HostClientID client) {
  auto s = session();
  if (s && s->cameraService->owner() == client) s->cameraSink->noteReorderGap();
}

// ------------------------------------------------------------------ capture surface

void ClientSessionHandlers::wireSurfaceCallbacks() {
  if (auto s = session()) s->wireSurfaceCallbacks(s->surface);
}

// ------------------------------------------------------------------ broadcasts

void ClientSessionHandlers::broadcastTextFocus(bool focused) {
  if (auto s = session()) s->broadcast(msg::TextInputFocus{focused});
}

void ClientSessionHandlers::updateTextFocusWatching() {
  if (auto s = session()) s->updateTextFocusWatching();
}

void ClientSessionHandlers::refreshCrossableDisplays() {
  if (auto s = session()) s->refreshCrossableDisplays();
}

// Only cleared clients hear it: an authorised LAN client that has not armed its session yet
// would get it in plain.
void ClientSessionHandlers::broadcastHostMuteState(bool muted, const std::string& reason) {
  if (auto s = session()) s->broadcast(msg::HostMuteState{muted, reason});
}

std::optional<std::string> ClientSessionHandlers::muteNoteText(const std::string& holder, bool muted) {
  auto s = session();
  if (!muted || holder == HostSessionService::kHostHolderName || (s && s->isMuteAwaitingFirstPeer.get())) {
    return std::nullopt;
  }
  return holder + " is keeping this computer silent. Using this computer gives its sound back.";
}

}  // namespace tavrel

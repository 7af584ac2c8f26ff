// The host's half of the LAN session handshake: lanHello, the device's proofs inside its
// clientCaps, lanSessionAccept and the sealed lanSessionAck that arms the session, with a
// 10 s limit on the device's answer to each host step.
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

std::string prefix12(const std::string& text) { return text.substr(0, 12); }

// The client's LAN handshake in progress; none when it has none or is gone.
std::shared_ptr<HostSessionService::LANHandshakeState> handshakeOf(const HostSessionService& service,
                                                                   HostClientID client) {
  const ClientSession* const session = service.findClientSession(client);
  return session ? session->lanHandshake() : nullptr;
}

}  // namespace

// Step 1, lanHello, is signed and sent on the greeting queue
// (HostSessionService::greetLANClient); the session keeps its nonce from the client's first
// message on, when the client reaches the main actor.
void ClientSessionHandlers::lanGreeted(HostClientID client, const Bytes& nonce) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!isLAN(service, client)) return;
  service.clearLANHandshake(client);
  auto state = std::make_shared<HostSessionService::LANHandshakeState>();
  state->nonce = nonce;
  service.clientSession(client).setLANHandshake(state);
  armLANHandshakeTimeout(client);
}

bool ClientSessionHandlers::checkLANProofs(const ClientCapabilities& caps, HostClientID client) {
  auto s = session();
  if (!s) return false;
  HostSessionService& service = *s;
  const std::string& name = caps.deviceName;
  const std::string endpointID = caps.p2pEndpointID.value_or("");
  const std::shared_ptr<HostSessionService::LANHandshakeState> state = handshakeOf(service, client);
  if (!state) {
    refuse(service, client, "Rejected " + name + " — caps before lanHello.", "Caps before lanHello");
    return false;
  }
  if (!caps.authSignature || caps.authSignature->empty()) {
    refuse(service, client, "Rejected " + name + " — missing LAN trust proof (update TavreliOS).",
           "Missing LAN trust proof");
    return false;
  }
  if (auto verified = NodeKey::verify(endpointID, TavrelConstants::lanTrustMessage(state->nonce), *caps.authSignature);
      !verified) {
    TavrelLogSink::emit("TavrelMac: LAN verify failed for %@ — %@", prefix12(endpointID),
                        std::string(describe(verified.error())));
    refuse(service, client, "Rejected " + name + " — LAN trust proof failed.", "LAN trust proof failed");
    return false;
  }
  if (!caps.phoneEphPublic || caps.phoneEphPublic->size() != kEphemeralKeyLength || !caps.phoneEphSig ||
      caps.phoneEphSig->empty()) {
    refuse(service, client, "Update TavreliOS for encrypted Local", "Missing LAN ephemeral (update TavreliOS)");
    return false;
  }
  const auto macEndpointID = service.endpointIdentity().endpointID();
  if (!macEndpointID) {
    refuse(service, client, "Rejected " + name + " — this computer’s identity is unavailable.",
           "Mac identity unavailable");
    return false;
  }
  const Bytes ephPayload = LANSessionCrypto::lanEphSignPayload(state->nonce, *macEndpointID, *caps.phoneEphPublic);
  if (auto verified = NodeKey::verify(endpointID, ephPayload, *caps.phoneEphSig); !verified) {
    TavrelLogSink::emit("TavrelMac: LAN verify failed for %@ — %@", prefix12(endpointID),
                        std::string(describe(verified.error())));
    refuse(service, client, "Rejected " + name + " — LAN ephemeral proof failed.", "LAN ephemeral proof failed");
    return false;
  }
  state->phoneEphPublic = *caps.phoneEphPublic;
  return true;
}

void ClientSessionHandlers::acceptLANSession(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!isLAN(service, client)) return;
  const std::shared_ptr<HostSessionService::LANHandshakeState> state = handshakeOf(service, client);
  const auto phone = service.clientPhoneEndpointID(client);
  const auto macEndpointID = service.endpointIdentity().endpointID();
  if (!state || !state->phoneEphPublic || !phone || !macEndpointID) {
    refuse(service, client, "Update TavreliOS for encrypted Local", "LAN accept missing handshake state");
    return;
  }
  if (state->acceptSent) return;

  auto ephemeral = LANSessionCrypto::generateEphemeralPrivateKey();
  if (!ephemeral) {
    service.dropClient(client, "LAN ECDH failed: " + std::string(crypto::describe(ephemeral.error())));
    return;
  }
  const auto macEphPublicKey = LANSessionCrypto::publicKeyBytes(*ephemeral);
  const Bytes macEphPublic(macEphPublicKey.begin(), macEphPublicKey.end());
  const std::string& phoneEndpointID = *phone;
  const Bytes transcript = LANSessionCrypto::sessionTranscript(state->nonce, *macEndpointID, phoneEndpointID,
                                                               *state->phoneEphPublic, macEphPublic);
  auto crypto = LANSessionCrypto::deriveSession(*ephemeral, *state->phoneEphPublic, transcript);
  if (!crypto) {
    service.dropClient(client, "LAN ECDH failed: " + crypto.error().description());
    return;
  }
  const auto signature = service.endpointIdentity().sign(
      LANSessionCrypto::lanAcceptSignPayload(state->nonce, phoneEndpointID, *state->phoneEphPublic, macEphPublic));
  if (!signature) {
    service.dropClient(client, "Could not sign lanSessionAccept");
    return;
  }
  state->acceptSent = true;
  armLANHandshakeTimeout(client);
  service.lanNetwork->sendLANSessionAccept(client, macEphPublic, *signature, std::move(*crypto));
}

void ClientSessionHandlers::handleLANSessionAck(HostClientID client, bool sealed) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!isLAN(service, client)) return;
  if (!service.isPeerAuthorized(client)) {
    service.dropClient(client, "lanSessionAck before Allow");
    return;
  }
  const auto handshake = handshakeOf(service, client);
  const bool acceptSent = handshake && handshake->acceptSent;
  // Only a sealed acknowledgement proves that the device derived the same keys.
  if (acceptSent && sealed) {
    // The device holds the session's keys: what serving it takes is made now, before it is
    // armed, so that nothing of the making reaches it ahead of its ready burst.
    service.pipeline(client);
    service.lanNetwork->armLANSession(client);
    service.clearLANHandshake(client);
    clientReady(client);
    const auto name = service.clientDisplayName(client);
    service.statusDetail.set("Trusted " + name.value_or("iPhone") +
                             " — streaming (encrypted Local)");
    TavrelLogSink::emit("TavrelMac:client=%@ LAN session armed after sealed ack", client.shortID());
    releaseFitRequestAfterArming(client);
    return;
  }
  if (service.lanNetwork->isArmed(client)) return;
  service.dropClient(client, "Unexpected lanSessionAck");
}

void ClientSessionHandlers::armLANHandshakeTimeout(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  const std::shared_ptr<HostSessionService::LANHandshakeState> state = handshakeOf(service, client);
  if (!state) return;
  if (state->timeoutWork) state->timeoutWork->cancel();
  state->timeoutWork = service.mainActor().postAfter(
      kLANHandshakeTimeoutSeconds, [weak = weak_from_this(), client] {
        if (auto self = weak.lock()) self->lanHandshakeTimedOut(client);
      });
}

void ClientSessionHandlers::lanHandshakeTimedOut(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!handshakeOf(service, client) || service.lanNetwork->isArmed(client)) return;
  refuse(service, client, "Local encryption handshake timed out", "LAN handshake timeout");
}

void ClientSessionHandlers::warmStartCaptureWhileArming(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  const ClientSession* const session = service.findClientSession(client);
  if (!service.isPeerAuthorized(client) || (session && session->fitScreenAsk()) ||
      service.captureManagement().captureSuspendedForDisplayChange()) {
    return;
  }
  bool starting = false;
  {
    std::lock_guard lock(service.surface->startLock);
    starting = service.surface->isStarting;
  }
  if (starting || service.hasStreamingViewer.get()) return;
  TavrelLogSink::emit("TavrelMac:client=%@ capture warm start — Local session still arming", client.shortID());
  const std::weak_ptr<HostSessionService> weak = s;
  service.mainActor().post([weak, client] {
    auto self = weak.lock();
    if (!self) return;
    Task<void> start = self->captureManagement().startCapture(client);
    std::move(start).start(self->mainActor());
  });
}

void ClientSessionHandlers::releaseFitRequestAfterArming(HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  ClientSession* const session = service.findClientSession(client);
  if (!session || !session->heldFitScreenRequest()) return;
  const HostSessionService::HeldFitScreenRequest request = *session->heldFitScreenRequest();
  session->setHeldFitScreenRequest(std::nullopt);
  if (!service.isPeerAuthorized(client)) return;
  TavrelLogSink::emit("TavrelMac:client=%@ fitScreenRequest released — armed, enabled=%d %ux%u user=%d",
                      client.shortID(), request.enabled ? 1 : 0, request.pixelWidth, request.pixelHeight,
                      request.userInitiated ? 1 : 0);
  handleFitScreenRequest(msg::FitScreenRequest{request.enabled, request.pixelWidth, request.pixelHeight,
                                               request.userInitiated},
                         client);
}

}  // namespace tavrel

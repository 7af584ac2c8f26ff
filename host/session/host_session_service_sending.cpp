// One way out to a client: the transport is chosen per client, desks go through their
// owner's connection, and the two display announcements are de-duplicated.

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/tavrel_user_facing_error.h"
#include "core/protocol/lan_session_crypto.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_endpoint_identity.h"
#include "host/session/host_session_service.h"

namespace tavrel {

void HostSessionService::send(const TavrelMessage& message, HostClientID to) {
  requireOn(*mainActor_);
  const auto& desks = capture_->desks();
  if (auto desk = desks.find(to); desk != desks.end()) {
    sendDeskScoped(message, desk->second);
    return;
  }
  const bool p2p = clientTransport(to) == PeerTransport::p2p;
  // A backdrop still is not a control message: each transport has its own road for it.
  if (const auto* still = message.getIf<msg::BackdropStill>()) {
    if (p2p) {
      p2pTransport->sendBackdropStill(*still, to);
    } else {
      lanNetwork->sendBackdropStill(*still, to);
    }
    return;
  }
  if (p2p) {
    p2pTransport->send(message, to);
  } else {
    lanNetwork->send(message, to);
  }
}

void HostSessionService::sendDeskScoped(const TavrelMessage& message, const HostDesk& desk) {
  requireOn(*mainActor_);
  if (!DeskWire::isDeskScoped(message)) return;
  if (const auto* still = message.getIf<msg::BackdropStill>()) {
    if (clientTransport(desk.owner) == PeerTransport::p2p) {
      p2pTransport->sendDeskBackdropStill(*still, desk.number, desk.owner);
    } else {
      lanNetwork->sendDeskBackdropStill(*still, desk.number, desk.owner);
    }
    return;
  }
  if (capture_->desks().contains(desk.owner)) return;  // an owner is a client, never a desk
  send(msg::DeskScoped::wrap(desk.number, message), desk.owner);
}

void HostSessionService::broadcast(const TavrelMessage& message) {
  requireOn(*mainActor_);
  for (const auto& client : authorizedClients()) {
    if (isPeerCleared(client)) send(message, client);
  }
}

void HostSessionService::dropClient(HostClientID client, const std::string& reason) {
  requireOn(*mainActor_);
  if (clientTransport(client) == PeerTransport::p2p) {
    p2pTransport->drop(client, reason);
  } else {
    lanNetwork->drop(client, reason);
  }
}

void HostSessionService::stopClient(HostClientID client, const std::string& reason) {
  requireOn(*mainActor_);
  if (clientTransport(client) == PeerTransport::p2p) {
    p2pTransport->stopClient(client, reason);
  } else {
    lanNetwork->stopClient(client, reason);
  }
}

void HostSessionService::disconnectAllAtMac() {
  requireOn(*mainActor_);
  const auto sessions = authorizedSessions();
  TavrelLogSink::emit("TavrelMac:disconnect all at the Mac — %d device(s)", static_cast<std::int64_t>(sessions.size()));
  const std::string reason = std::string(TavrelUserFacingError::macDisconnectedThisDevice);
  for (const auto& session : sessions) {
    TavrelLogSink::emit("TavrelMac:client=%@ disconnected at the Mac — telling the device", session.id.shortID());
    stopClient(session.id, reason);
  }
}

HostClientID HostSessionService::reserveSlot() {
  std::lock_guard lock(slotLock_);
  HostClientID id{Uuid::random()};
  reservedSlots_.insert(id.uuid);
  return id;
}

void HostSessionService::releaseSlot(HostClientID client) {
  std::lock_guard lock(slotLock_);
  reservedSlots_.erase(client.uuid);
}

void HostSessionService::clearReservedSlots() {
  std::lock_guard lock(slotLock_);
  reservedSlots_.clear();
}

void HostSessionService::lanClientAdded(HostClientID client) {
  requireOn(*mainActor_);
  if (retiredClientIDs->contains(client)) return;
  clientSession(client);
  setPeerTransport(client, PeerTransport::lan);
}

void HostSessionService::greetLANClient(HostClientID client) {
  requireOn(*greetingQueue_);
  if (unarmedAdmission_ && !unarmedAdmission_->isOpen(client, UnarmedAdmission::Transport::lan)) return;
  const auto macEndpointID = endpointIdentity_->endpointID();
  const auto nonce = macEndpointID ? HostEndpointIdentity::randomBytes32() : std::nullopt;
  const auto signature =
      nonce ? endpointIdentity_->sign(LANSessionCrypto::lanHelloSignPayload(*nonce, *macEndpointID)) : std::nullopt;
  if (!signature) {
    if (!macEndpointID) {
      mainActor_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->statusDetail.set("Local encryption unavailable — this computer’s identity isn’t ready.");
      });
    }
    lanNetwork->drop(client, macEndpointID ? "Could not sign lanHello" : "Mac identity not ready for lanHello");
    return;
  }
  if (unarmedAdmission_) unarmedAdmission_->greeted(client, *nonce);
  lanNetwork->send(msg::LanHello{*macEndpointID, *nonce, *signature, ClientSessionHandlers::machineFingerprint(*this)},
                   client);
  if (greetingLines_.admit()) TavrelLogSink::emit("TavrelMac:client=%@ lanHello sent", client.shortID());
}

void HostSessionService::unarmedClientArrived(const UnarmedAdmission::Arrival& arrival) {
  requireOn(*mainActor_);
  if (retiredClientIDs->contains(arrival.client)) return;
  if (arrival.transport == UnarmedAdmission::Transport::p2p) {
    p2pClientAdded(arrival.client);
    return;
  }
  lanClientAdded(arrival.client);
  if (arrival.greetingNonce) handlers_->lanGreeted(arrival.client, *arrival.greetingNonce);
}

void HostSessionService::broadcastDisplayInfo(const DisplayInfo& info) {
  requireOn(*mainActor_);
  if (lastBroadcastDisplayInfo.get() == info) return;
  lastBroadcastDisplayInfo.set(info);
  if (capture_->clientSideCaptures().empty()) {
    broadcast(msg::DisplayInfo{info});
    return;
  }
  // Some clients watch another display: only those the pinned capture serves hear of it.
  for (const auto& pipeline : capture_->pipelinesServedBy(*pinnedCapture)) send(msg::DisplayInfo{info}, pipeline->id);
}

void HostSessionService::broadcastMacDisplays() {
  requireOn(*mainActor_);
  handlers_->refreshCrossableDisplays();
  auto arrangeable = capture_->macDisplays(std::nullopt);
  if (arrangeable != arrangeableDisplays.get()) {
    arrangeableDisplays.set(std::move(arrangeable));
    refreshAddedDisplayRows();
  }
  for (const auto& [id, pipeline] : clients.get()) {
    if (!isPeerAuthorized(id)) continue;
    ClientSession* const session = findClientSession(id);
    if (!session || !session->hasFeature(ClientFeatures::displays)) continue;
    std::vector<MacDisplayEntry> entries = capture_->macDisplays(id);
    // Only the entries are compared: a change of shapes alone sends nothing.
    if (session->lastSentMacDisplays() == entries) continue;
    session->setLastSentMacDisplays(entries);
    const auto shapes = capture_->displayShapes(entries);
    send(msg::MacDisplays{std::move(entries), shapes}, id);
  }
}

}  // namespace tavrel

// Control connections: admission, the receive loop, the heartbeat, sending and the ways a
// client ends.
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "host/transport/host_network_service.h"
#include "host/transport/printable_peer_name.h"

namespace tavrel {
namespace {

// Characters as code points: continuation bytes of UTF-8 are not counted.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

HostNetworkService::PeerSession* HostNetworkService::peer(HostClientID client) {
  auto found = peers_.find(client);
  return found == peers_.end() ? nullptr : found->second.get();
}

std::size_t HostNetworkService::unarmedPeerCount() const {
  std::size_t count = 0;
  for (const auto& [id, peer] : peers_) {
    if (peer->channel.phase() != LANControlChannel::Phase::armed) ++count;
  }
  return count;
}

bool HostNetworkService::makeUnarmedRoom(const std::string& address) {
  std::size_t unarmed = 0;
  std::map<std::string, std::size_t> byAddress;
  for (const auto& [id, record] : peers_) {
    if (record->channel.phase() == LANControlChannel::Phase::armed) continue;
    ++unarmed;
    ++byAddress[record->address];
  }
  const std::size_t fromAddress = address.empty() ? 0 : byAddress[address];
  const bool addressFull = fromAddress >= maxUnarmedPerAddress;
  if (!addressFull && unarmed < maxUnarmedConnections) return true;
  // Who leaves: a connection that has not answered the greeting before one that has (a phone
  // answers at once; a squatter never does), then one of the address that holds the most places
  // (so a flood from a few addresses turns over its own places, not a phone's), then the
  // oldest. The one in nearby pairing stays.
  auto rank = [&](const PeerSession& record) {
    return std::tuple(record.answered ? 1 : 0, std::numeric_limits<std::size_t>::max() - byAddress[record.address],
                      record.admission);
  };
  PeerSession* leaving = nullptr;
  for (const auto& [id, record] : peers_) {
    if (record->channel.phase() == LANControlChannel::Phase::armed || nearbyPairingClient_ == id) continue;
    if (addressFull && record->address != address) continue;
    if (!leaving || rank(*record) < rank(*leaving)) leaving = record.get();
  }
  if (!leaving) return false;
  const HostClientID evicted = leaving->id;
  // A squatter flood turns over a place per dial: counted in the refused-dial budget.
  if (admitRefusedDialLine()) {
    TavrelLogSink::emit("TavrelMac:client=%@ drop — oldest of %d connections without a LAN session (%d from its address)",
                        evicted.shortID(), unarmed, fromAddress);
  }
  removePeer(evicted);
  publishConnectionState();
  return true;
}

// --- Entry points.

void HostNetworkService::send(TavrelMessage message, HostClientID client) {
  onQueue([message = std::move(message), client](HostNetworkService& self) { self.transmit(message, client); });
}

void HostNetworkService::sendAndDrop(TavrelMessage message, HostClientID client, std::string reason) {
  onQueue([message = std::move(message), client, reason = std::move(reason)](HostNetworkService& self) {
    if (!self.peer(client)) return;
    self.transmit(message, client, [weak = self.weak_from_this(), client, reason] {
      if (auto service = weak.lock()) service->dropPeer(client, reason);
    });
  });
}

void HostNetworkService::drop(HostClientID client, std::string reason) {
  onQueue([client, reason = std::move(reason)](HostNetworkService& self) { self.dropPeer(client, reason); });
}

void HostNetworkService::stopClient(HostClientID client, std::string reason) {
  onQueue([client, reason = std::move(reason)](HostNetworkService& self) {
    if (!self.peer(client)) return;
    TavrelLogSink::emit("TavrelMac:client=%@ stop — %@", client.shortID(), reason);
    self.transmit(msg::StopStream{reason}, client, [weak = self.weak_from_this(), client, reason] {
      if (auto service = weak.lock()) service->dropPeer(client, "Stopped: " + reason);
    });
  });
}

// --- Admission.

void HostNetworkService::acceptConnection(std::shared_ptr<TcpConnection> connection) {
  requireOn(*queue_);
  // Checked before an identifier is asked for, so that a refused dial costs the session
  // layer nothing. A full house makes room rather than refusing: connections that re-dial the
  // moment they are dropped would otherwise keep a paired phone out for good.
  const auto remote = connection->remoteEndpoint();
  if (!makeUnarmedRoom(remote ? remote->host : std::string())) {
    if (admitRefusedDialLine()) {
      TavrelLogSink::emit("TavrelMac: reject dial — %d connections still without a LAN session", unarmedPeerCount());
    }
    connection->cancel();
    return;
  }
  std::optional<HostClientID> allocated;
  if (callbacks_.allocateClientID) allocated = callbacks_.allocateClientID();
  if (!allocated) {
    if (admitRefusedDialLine()) {
      TavrelLogSink::emit("TavrelMac: reject dial — at maxSimultaneousClients=%d",
                          TavrelConstants::maxSimultaneousClients);
    }
    connection->cancel();
    return;
  }
  const HostClientID id = *allocated;
  if (peers_.contains(id)) {
    // An allocator handing out a live identifier again would let two connections share one
    // record; the newcomer is refused instead.
    TavrelLogSink::emit("TavrelMac:client=%@ reject dial — identifier already in use", id.shortID());
    connection->cancel();
    return;
  }
  const TcpConnection* raw = connection.get();
  peers_.emplace(id, std::make_unique<PeerSession>(id, connection, now(), ++admissions_));
  mediaRoutes_.join(id);
  if (acceptLines_.admit(now())) TavrelLogSink::emit("TavrelMac:client=%@ accept (peers=%d)", id.shortID(), peers_.size());
  // Told at most once a second: a dial flood must not become a flood of main-actor work.
  if (env_.power && env_.mainActor && now() - lastDialDeclaredAt_ >= 1.0) {
    lastDialDeclaredAt_ = now();
    env_.mainActor->post([power = env_.power] { power->declareIncomingDial(); });
  }
  startArmingDeadline(id);
  publishConnectionState();
  if (callbacks_.onClientAdded) callbacks_.onClientAdded(id);
  // The client may have been dropped from inside onClientAdded.
  if (!peer(id)) return;
  connection->setStateHandler([weak = weak_from_this(), id, raw](TcpConnection::State state,
                                                                 const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->controlStateChanged(state, error, id, raw);
  });
  connection->start(*queue_);
}

void HostNetworkService::controlStateChanged(TcpConnection::State state, const std::optional<NetError>& error,
                                             HostClientID client, const TcpConnection* connection) {
  PeerSession* record = peer(client);
  if (!record || record->control.get() != connection) return;
  const std::string description = error ? error->description() : std::string("unknown error");
  switch (state) {
    case TcpConnection::State::waiting:
      TavrelLogSink::emit("TavrelMac:client=%@ TCP waiting — %@", client.shortID(), description);
      break;
    case TcpConnection::State::failed:
      dropPeer(client, "Connection failed: " + description);
      break;
    case TcpConnection::State::ready:
      publishConnectionState();
      if (record->controlPipelineArmed) break;
      record->controlPipelineArmed = true;
      startReceive(client);
      startHeartbeat(client);
      if (callbacks_.onControlReady) callbacks_.onControlReady(client);
      break;
    case TcpConnection::State::cancelled:
      dropPeer(client, "Connection cancelled");
      break;
    case TcpConnection::State::setup:
    case TcpConnection::State::preparing:
      break;
  }
}

bool HostNetworkService::admitRefusedDialLine() {
  const auto admission = refusedDialLines_.admit(now());
  if (admission.leftOut > 0) {
    TavrelLogSink::emit("TavrelMac: %d more refused dials not logged", admission.leftOut);
  }
  return admission.log;
}

// --- The arming deadline.

void HostNetworkService::startArmingDeadline(HostClientID client, double after) {
  PeerSession* record = peer(client);
  if (!record) return;
  record->armingDeadlineAt = now() + after;
  scheduleArmingSweep(*record->armingDeadlineAt);
}

void HostNetworkService::keepArmingDeadline(HostClientID client) {
  PeerSession* record = peer(client);
  if (record && !record->armingDeadlineAt) startArmingDeadline(client);
}

void HostNetworkService::scheduleArmingSweep(double at) {
  requireOn(*queue_);
  // Deadlines come in admission order, each later than the one the timer waits for: a dial
  // leaves the timer alone.
  if (armingSweepAt_ && *armingSweepAt_ <= at && armingSweep_->isScheduled()) return;
  if (!armingSweep_) armingSweep_ = std::make_unique<OneShotTimer>(*queue_);
  armingSweepAt_ = at;
  armingSweep_->schedule(std::max(0.0, at - now()), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sweepArmingDeadlines();
  });
}

void HostNetworkService::sweepArmingDeadlines() {
  requireOn(*queue_);
  armingSweepAt_.reset();
  const double at = now();
  std::vector<HostClientID> passed;
  std::optional<double> next;
  for (const auto& [id, record] : peers_) {
    if (!record->armingDeadlineAt || record->channel.phase() == LANControlChannel::Phase::armed) continue;
    if (*record->armingDeadlineAt <= at) {
      passed.push_back(id);
    } else if (!next || *record->armingDeadlineAt < *next) {
      next = record->armingDeadlineAt;
    }
  }
  for (const HostClientID client : passed) {
    dropPeer(client, "No LAN session within " + std::to_string(static_cast<int>(unarmedLifetime)) + " s of admission");
  }
  if (next) scheduleArmingSweep(*next);
}

void HostNetworkService::extendForNearbyPairing(HostClientID client) {
  PeerSession* record = peer(client);
  if (!record || record->channel.phase() == LANControlChannel::Phase::armed) return;
  // One at a time, so that pairing hellos cannot buy every unarmed place the longer life.
  if (nearbyPairingClient_ && *nearbyPairingClient_ != client && peer(*nearbyPairingClient_)) return;
  if (nearbyPairingClient_ == client) return;
  nearbyPairingClient_ = client;
  startArmingDeadline(client, nearbyPairingLifetime);
}

// --- Receiving.

void HostNetworkService::startReceive(HostClientID client) {
  PeerSession* record = peer(client);
  if (!record) return;
  const TcpConnection* connection = record->control.get();
  record->control->receive(1, receiveChunkBytes,
                           [weak = weak_from_this(), client, connection](
                               ByteBuffer bytes, bool isComplete, const std::optional<NetError>& error) {
                             if (auto self = weak.lock()) {
                               self->receiveCompleted(client, connection, bytes, isComplete, error);
                             }
                           });
}

void HostNetworkService::receiveCompleted(HostClientID client, const TcpConnection* connection,
                                          const ByteBuffer& bytes, bool isComplete,
                                          const std::optional<NetError>& error) {
  PeerSession* record = peer(client);
  if (!record || record->control.get() != connection) return;
  if (!bytes.empty()) {
    auto frames = record->channel.frames(bytes);
    if (!frames) {
      dropPeer(client, "Framing error: " + frames.error().description());
      return;
    }
    for (const ByteBuffer& frame : *frames) {
      handleControlFrame(frame, client);
      // A frame may have ended the client (a protocol error, or the session layer's drop).
      record = peer(client);
      if (!record || record->control.get() != connection) return;
    }
  }
  if (error) {
    dropPeer(client, "Receive error: " + error->description());
    return;
  }
  if (isComplete) {
    dropPeer(client, "Connection closed");
    return;
  }
  startReceive(client);
}

void HostNetworkService::handleControlFrame(const ByteBuffer& frame, HostClientID client) {
  PeerSession* record = peer(client);
  if (!record) return;
  auto inbound = record->channel.openInbound(frame);
  if (!inbound) {
    dropPeer(client, inbound.error());
    return;
  }
  if (const auto* unsupported = std::get_if<LANControlChannel::Unsupported>(&*inbound)) {
    logUnsupportedFrame(*record, unsupported->typeByte);
    return;
  }
  const auto& [message, sealed] = std::get<LANControlChannel::Received>(*inbound);
  if (message.is<msg::Ping>()) {
    record->lastPongAt = now();
    transmit(msg::Pong{}, client);
  } else if (message.is<msg::Pong>()) {
    record->lastPongAt = now();
  } else if (const auto* udp = message.getIf<msg::UdpPort>()) {
    // Opening sends a datagram to the announced port: a client that has proven no session
    // could aim it at any port of its address. The port is kept and opened once armed.
    if (record->channel.phase() == LANControlChannel::Phase::armed) {
      openUDPRoute(client, udp->port);
    } else {
      record->announcedUdpPort = udp->port;
      emitMessageLine(client, "TavrelMac:client=%@ udpPort %u kept until the LAN session is armed", client.shortID(),
                      static_cast<unsigned>(udp->port));
    }
  } else if (message.is<msg::PairingHello>()) {
    record->answered = true;
    extendForNearbyPairing(client);
  } else if (const auto* caps = message.getIf<msg::ClientCaps>()) {
    record->answered = true;
    record->peerName = printablePeerName(caps->caps.deviceName, peerNameMaxCharacters);
    publishConnectionState();
  } else if (const auto* text = message.getIf<msg::PasteText>()) {
    emitMessageLine(client, "TavrelMac:client=%@ TCP decoded pasteText len=%d", client.shortID(),
                    characterCount(text->text));
  } else if (const auto* image = message.getIf<msg::PasteImage>()) {
    emitMessageLine(client, "TavrelMac:client=%@ TCP decoded pasteImage bytes=%d", client.shortID(),
                    image->image.size());
  }
  // The session layer sees everything, heartbeats and route announcements included, and
  // gates what an unproven client may do.
  if (callbacks_.onMessage && peer(client)) callbacks_.onMessage(client, message, sealed);
}

void HostNetworkService::logUnsupportedFrame(PeerSession& record, std::uint8_t typeByte) {
  const auto admission = record.unsupportedLines.admit(now());
  if (admission.leftOut > 0) {
    TavrelLogSink::emit("TavrelMac:client=%@ %d more unsupported control frames not logged", record.id.shortID(),
                        admission.leftOut);
  }
  if (!admission.log) return;
  TavrelLogSink::emit("TavrelMac:client=%@ ignore unsupported control opcode=0x%02x", record.id.shortID(),
                      static_cast<unsigned>(typeByte));
}

// --- Heartbeat.

void HostNetworkService::startHeartbeat(HostClientID client) {
  requireOn(*queue_);
  PeerSession* record = peer(client);
  if (!record) return;
  stopHeartbeat(client);
  record->lastPongAt = now();
  record->heartbeatTimer = std::make_unique<RepeatingTimer>(*queue_);
  record->heartbeatTimer->schedule(heartbeatInterval, heartbeatInterval, [weak = weak_from_this(), client] {
    if (auto self = weak.lock()) self->heartbeatTick(client);
  });
}

void HostNetworkService::stopHeartbeat(HostClientID client) {
  PeerSession* record = peer(client);
  if (!record) return;
  if (record->heartbeatTimer) record->heartbeatTimer->cancel();
  record->heartbeatTimer.reset();
  record->lastPongAt.reset();
}

void HostNetworkService::heartbeatTick(HostClientID client) {
  requireOn(*queue_);
  PeerSession* record = peer(client);
  if (!record) {
    TavrelLogSink::emit("TavrelMac:client=%@ heartbeat tick with no peer", client.shortID());
    return;
  }
  const double silence = now() - record->lastPongAt.value_or(record->connectedAt);
  if (silence > heartbeatSilenceLimit) {
    TavrelLogSink::emit("TavrelMac:client=%@ heartbeat silent %.1fs (limit %.1fs, everHeard=%d)", client.shortID(),
                        silence, heartbeatSilenceLimit, record->lastPongAt ? 1 : 0);
    dropPeer(client, "Heartbeat timed out");
    return;
  }
  transmit(msg::Ping{}, client);
}

// --- Sending.

void HostNetworkService::transmit(const TavrelMessage& message, HostClientID client,
                                  std::move_only_function<void()> then) {
  PeerSession* record = peer(client);
  if (!record) return;
  // Keys wiped while the device still holds its own (a removal on its way, hosting
  // stopping): a plain body would end the device's connection with a broken-session error
  // instead of the close that follows. What comes after the send still runs.
  if (record->deviceHoldsKeys && !record->channel.keys()) {
    if (then) then();
    return;
  }
  auto frame = record->channel.frame(message);
  if (!frame) {
    dropPeer(client, "LAN seal failed: " + std::string(LANSessionCrypto::describe(frame.error())));
    return;
  }
  const std::size_t cost = frame->size() + queuedSendOverheadBytes;
  if (record->queuedSendBytes + cost > env_.controlSendQueueCap) {
    dropPeer(client, "Send queue full: " + std::to_string(record->queuedSendBytes) +
                         " B not taken by the client (limit " + std::to_string(env_.controlSendQueueCap) + " B)");
    return;
  }
  record->queuedSendBytes += cost;
  const TcpConnection* connection = record->control.get();
  record->control->send(ByteBuffer(std::move(*frame)),
                        [weak = weak_from_this(), client, connection, cost, then = std::move(then)](
                            const std::optional<NetError>& error) mutable {
                          auto self = weak.lock();
                          if (!self) return;
                          if (PeerSession* sent = self->peer(client); sent && sent->control.get() == connection) {
                            sent->queuedSendBytes -= std::min(cost, sent->queuedSendBytes);
                          }
                          if (error) {
                            self->dropPeer(client, "Send error: " + error->description());
                            return;
                          }
                          if (then) then();
                        });
}

// --- Ending a client.

void HostNetworkService::dropPeer(HostClientID client, const std::string& reason) {
  requireOn(*queue_);
  if (dropLines_.admit(now())) TavrelLogSink::emit("TavrelMac:client=%@ drop — %@", client.shortID(), reason);
  removePeer(client);
  publishConnectionState();
  advertiser_->restartIfDown(reason);
}

void HostNetworkService::removePeer(HostClientID client) {
  requireOn(*queue_);
  auto found = peers_.find(client);
  if (found == peers_.end()) return;
  std::unique_ptr<PeerSession> record = std::move(found->second);
  peers_.erase(found);
  if (record->heartbeatTimer) record->heartbeatTimer->cancel();
  if (const int leftOut = record->messageLines.takeLeftOut(); leftOut > 0) {
    TavrelLogSink::emit("TavrelMac:client=%@ %d more message lines not logged", client.shortID(), leftOut);
  }
  record->channel.wipe();
  armedClients_.disarm(client);
  retireMediaRoute(client, mediaRoutes_.leave(client));
  // A client never armed was never granted a lane (grants need an armed session): its end
  // costs the file-lane queue nothing, which a dial flood would otherwise keep busy.
  if (record->wasArmed) fileLanes_->endClient(client, "the session ended");
  record->control->cancel();
  if (record->udpConnection) record->udpConnection->cancel();
  if (callbacks_.onClientRemoved) callbacks_.onClientRemoved(client);
}

}  // namespace tavrel

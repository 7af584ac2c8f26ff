// The accept loop and the admission of one client.
#include <algorithm>

#include "core/logging/tavrel_log_sink.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

Task<void> HostP2PTransport::acceptLoop(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> endpoint,
                                        std::uint64_t generation) {
  while (true) {
    const bool cancelledBefore = co_await currentCancelled();
    if (cancelledBefore) co_return;
    {
      auto self = weak.lock();
      if (!self || !self->shouldAccept_) co_return;
    }
    auto incoming = co_await endpoint->acceptNext();
    const bool cancelled = co_await currentCancelled();
    if (cancelled) co_return;
    if (!incoming) {
      TavrelLogSink::emit("TavrelMac:p2p acceptNext returned nil");
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    spawn(*self->queue_, handleIncoming(weak, std::move(incoming), generation));
  }
}

Task<void> HostP2PTransport::handleIncoming(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PIncoming> incoming,
                                            std::uint64_t generation) {
  auto accepting = co_await incoming->accept();
  if (!accepting) {
    TavrelLogSink::emit("TavrelMac:p2p accept error — %@", accepting.error().description());
    co_return;
  }
  auto alpn = co_await (*accepting)->alpn();
  if (!alpn) {
    TavrelLogSink::emit("TavrelMac:p2p accept error — %@", alpn.error().description());
    co_return;
  }
  auto handshake = co_await (*accepting)->connection();
  if (!handshake) {
    TavrelLogSink::emit("TavrelMac:p2p accept error — %@", handshake.error().description());
    co_return;
  }
  const std::shared_ptr<P2PConnection> connection = *handshake;
  const ByteView expected = TavrelP2PConstants::alpn();
  if (!std::ranges::equal(*alpn, expected)) {
    TavrelLogSink::emit("TavrelMac:p2p close — ALPN mismatch (update required?)");
    connection->close(2, asBytes("ALPN mismatch — update Tavrel"));
    co_return;
  }
  // The identity the handshake proved, never what the client says of itself.
  const std::string remoteID = connection->remoteID();
  const std::string shortID(P2PEndpointID::shortForm(remoteID));

  auto self = weak.lock();
  if (!self || !self->shouldAccept_ || generation != self->acceptGeneration_) {
    // The transport stopped or restarted while this client was shaking hands.
    connection->close(0, asBytes("Remote stopped"));
    co_return;
  }
  const std::size_t others = self->countPeers(remoteID);
  if (others >= 1) {
    TavrelLogSink::emit("TavrelMac:p2p accept — %d other connection(s) from peer=%@; its caps decide which stays",
                        others, shortID);
  }
  if (!self->admitsUnauthorized(remoteID, shortID)) {
    connection->close(1, asBytes("Mac busy (max clients)"));
    co_return;
  }
  const auto id = self->allocateID();
  if (!id) {
    TavrelLogSink::emit("TavrelMac:p2p reject — Mac busy (max clients) peer=%@", shortID);
    connection->close(1, asBytes("Mac busy (max clients)"));
    co_return;
  }
  auto peer = std::make_shared<PeerSession>(*id, connection, remoteID);
  self->registerPeer(peer);
  TavrelLogSink::emit("TavrelMac:client=%@ p2p accept peer=%@", id->shortID(), shortID);
  spawn(*self->queue_, watchConnectionClosed(weak, connection, *id));
  self->queue_->postAfter(TavrelP2PConstants::controlStreamAcceptTimeout,
                          [weak, weakPeer = std::weak_ptr<PeerSession>(peer)] {
                            auto transport = weak.lock();
                            auto current = weakPeer.lock();
                            if (transport && current) transport->checkControlStreamDeadline(current);
                          });
  self.reset();

  auto pair = co_await connection->acceptBi();
  self = weak.lock();
  if (!self) co_return;
  if (!pair) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p acceptBi failed — %@", id->shortID(), pair.error().description());
    self->dropPeer(*id, "acceptBi failed");
    co_return;
  }
  (void)pair->send->setPriority(TavrelP2PConstants::StreamPriority::control);
  if (!self->attachControlStream(*pair, peer)) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p dropped before its control stream opened", id->shortID());
  }
}

Task<void> HostP2PTransport::watchConnectionClosed(std::weak_ptr<HostP2PTransport> weak,
                                                   std::shared_ptr<P2PConnection> connection, HostClientID client) {
  const auto reason = co_await connection->closed();
  if (!reason) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  const std::string text = reason->text();
  self->dropPeer(client, text.empty() ? std::string("Connection closed") : text);
}

std::size_t HostP2PTransport::countPeers(const std::string& remoteEndpointID) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      peers_, [&](const auto& entry) { return entry.second->remoteEndpointID == remoteEndpointID; }));
}

bool HostP2PTransport::admitsUnauthorized(const std::string& remoteEndpointID, const std::string& shortID) {
  std::size_t total = 0;
  std::size_t fromPeer = 0;
  for (const auto& [id, peer] : peers_) {
    if (peer->authorized) continue;
    ++total;
    if (peer->remoteEndpointID == remoteEndpointID) ++fromPeer;
  }
  if (total < maxUnauthorizedConnections && fromPeer < maxUnauthorizedPerPeer) return true;
  const double now = queue_->clock().monotonicNow();
  if (now - refusalWindowStart_ >= refusalLogWindow) {
    TavrelLogSink::emit("TavrelMac:p2p reject — %d unauthorised connection(s) open, %d from peer=%@ (%d more refused "
                        "since the last line)",
                        total, fromPeer, shortID, refusalsSuppressed_);
    refusalWindowStart_ = now;
    refusalsSuppressed_ = 0;
  } else {
    ++refusalsSuppressed_;
  }
  return false;
}

std::optional<HostClientID> HostP2PTransport::allocateID() {
  if (!callbacks_.allocateClientID) return std::nullopt;
  return callbacks_.allocateClientID();
}

void HostP2PTransport::registerPeer(const std::shared_ptr<PeerSession>& peer) {
  peers_[peer->id] = peer;
  publishPeerState();
  if (callbacks_.onClientAdded) callbacks_.onClientAdded(peer->id);
}

void HostP2PTransport::checkControlStreamDeadline(const std::shared_ptr<PeerSession>& peer) {
  const auto found = peers_.find(peer->id);
  if (found == peers_.end() || found->second != peer || peer->controlSend) return;
  dropPeer(peer->id, "no control stream after " +
                         std::to_string(static_cast<int>(TavrelP2PConstants::controlStreamAcceptTimeout)) + "s");
}

bool HostP2PTransport::attachControlStream(const P2PStreamPair& pair, const std::shared_ptr<PeerSession>& peer) {
  const auto found = peers_.find(peer->id);
  if (found == peers_.end() || found->second != peer) return false;
  peer->controlSend = pair.send;
  peer->controlRecv = pair.recv;
  peer->connectedAt = queue_->clock().monotonicNow();
  peer->lastInboundAt.reset();
  startPeerTimers(peer);
  startInboundReaders(peer);
  return true;
}

}  // namespace tavrel

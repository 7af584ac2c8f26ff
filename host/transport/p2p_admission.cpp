#include "host/transport/p2p_admission.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_p2p_constants.h"

namespace tavrel {

namespace {

// The close reason a refused device shows its person.
constexpr std::string_view kBusyReason = "Computer busy (max clients)";

}  // namespace

P2PAdmission::P2PAdmission(SerialExecutor& queue, Callbacks callbacks)
    : queue_(queue), callbacks_(std::move(callbacks)) {}

void P2PAdmission::admit(std::shared_ptr<P2PIncoming> incoming, std::uint64_t generation) {
  requireOn(queue_);
  spawn(queue_, handleIncoming(weak_from_this(), std::move(incoming), generation));
}

Task<void> P2PAdmission::handleIncoming(std::weak_ptr<P2PAdmission> weak, std::shared_ptr<P2PIncoming> incoming,
                                        std::uint64_t generation) {
  // The lines a failed dial writes, over all peers: a flood of broken handshakes writes a few.
  // (Asked line by line: a gate scope must not span an await.)
  static PeerLineBudget failedLines("p2p failed dial");
  auto accepting = co_await incoming->accept();
  if (!accepting) {
    if (failedLines.admit()) TavrelLogSink::emit("TavrelMac:p2p accept error — %@", accepting.error().description());
    co_return;
  }
  auto alpn = co_await (*accepting)->alpn();
  if (!alpn) {
    if (failedLines.admit()) TavrelLogSink::emit("TavrelMac:p2p accept error — %@", alpn.error().description());
    co_return;
  }
  auto handshake = co_await (*accepting)->connection();
  if (!handshake) {
    if (failedLines.admit()) TavrelLogSink::emit("TavrelMac:p2p accept error — %@", handshake.error().description());
    co_return;
  }
  const std::shared_ptr<P2PConnection> connection = *handshake;
  const ByteView expected = TavrelP2PConstants::alpn();
  if (!std::ranges::equal(*alpn, expected)) {
    if (failedLines.admit()) TavrelLogSink::emit("TavrelMac:p2p close — ALPN mismatch (update required?)");
    connection->close(2, asBytes("ALPN mismatch — update Tavrel"));
    co_return;
  }
  auto self = weak.lock();
  if (!self) {
    connection->close(0, asBytes("Remote stopped"));
    co_return;
  }
  // The identity the handshake proved, never what the client says of itself.
  self->admitChecked(connection, connection->remoteID(), generation);
}

void P2PAdmission::admitChecked(const std::shared_ptr<P2PConnection>& connection, const std::string& remoteID,
                                std::uint64_t generation) {
  requireOn(queue_);
  const std::string shortID(P2PEndpointID::shortForm(remoteID));
  if (!callbacks_.isAccepting || !callbacks_.isAccepting(generation)) {
    // The transport stopped or restarted while this client was shaking hands.
    connection->close(0, asBytes("Remote stopped"));
    return;
  }
  const std::size_t others = connectionsFrom(remoteID);
  if (others >= 1) {
    TavrelLogSink::emit("TavrelMac:p2p accept — %d other connection(s) from peer=%@; its caps decide which stays",
                        others, shortID);
  }
  if (!admitsUnauthorized(remoteID, shortID)) {
    connection->close(1, asBytes(kBusyReason));
    return;
  }
  const auto id = callbacks_.allocateClientID ? callbacks_.allocateClientID() : std::nullopt;
  if (!id) {
    TavrelLogSink::emit("TavrelMac:p2p reject — Mac busy (max clients) peer=%@", shortID);
    connection->close(1, asBytes(kBusyReason));
    return;
  }
  admitted_[*id] = Entry{remoteID, false};
  if (callbacks_.onAdmitted) callbacks_.onAdmitted(Admitted{*id, connection, remoteID});
}

bool P2PAdmission::admitsUnauthorized(const std::string& remoteEndpointID, const std::string& shortID) {
  requireOn(queue_);
  std::size_t total = 0;
  std::size_t fromPeer = 0;
  for (const auto& [id, entry] : admitted_) {
    if (entry.authorized) continue;
    ++total;
    if (entry.remoteEndpointID == remoteEndpointID) ++fromPeer;
  }
  if (total < maxUnauthorizedConnections && fromPeer < maxUnauthorizedPerPeer) return true;
  const double now = queue_.clock().monotonicNow();
  if (now - refusalWindowStart_ >= refusalLogWindow) {
    TavrelLogSink::emit(
        "TavrelMac:p2p reject — %d unauthorised connection(s) open, %d from peer=%@ (%d more refused "
        "since the last line)",
        total, fromPeer, shortID, refusalsSuppressed_);
    refusalWindowStart_ = now;
    refusalsSuppressed_ = 0;
  } else {
    ++refusalsSuppressed_;
  }
  return false;
}

void P2PAdmission::setAuthorized(HostClientID client) {
  requireOn(queue_);
  const auto found = admitted_.find(client);
  if (found != admitted_.end()) found->second.authorized = true;
}

void P2PAdmission::release(HostClientID client) {
  requireOn(queue_);
  admitted_.erase(client);
}

std::size_t P2PAdmission::connectionsFrom(const std::string& remoteEndpointID) const {
  requireOn(queue_);
  return static_cast<std::size_t>(std::ranges::count_if(
      admitted_, [&](const auto& entry) { return entry.second.remoteEndpointID == remoteEndpointID; }));
}

}  // namespace tavrel

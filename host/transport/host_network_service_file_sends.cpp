// Outgoing file transfers over the control connection, one message per call, each answered
// exactly once, by the send's completion or by its 30 s timer; and the file-lane entry points,
// which hand over to the file-lane host.
#include <span>
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tcp_send_pacing.h"
#include "host/transport/host_network_service.h"

namespace tavrel {
namespace {

constexpr double kStall = TavrelConstants::fileTransferStallTimeout;

// Read on the pacing queue; a connection that is gone has no figure, which ends the wait.
TCPSendPacing::UnacknowledgedBytesSource unsentBytesOf(const std::shared_ptr<TcpConnection>& connection) {
  return [weak = std::weak_ptr<TcpConnection>(connection)]() -> std::optional<std::int64_t> {
    auto alive = weak.lock();
    if (!alive) return std::nullopt;
    auto unsent = alive->unsentBytes();
    if (!unsent) return std::nullopt;
    return static_cast<std::int64_t>(*unsent);
  };
}

FirstAnswer<bool> answered(bool value) {
  FirstAnswer<bool> answer(value);
  answer.settle(value);
  return answer;
}

FirstAnswer<std::shared_ptr<TcpConnection>> noConnection() {
  FirstAnswer<std::shared_ptr<TcpConnection>> answer(nullptr);
  answer.settle(nullptr);
  return answer;
}

// The coroutines below hold the service only weakly, and never across a suspension.
FirstAnswer<std::shared_ptr<TcpConnection>> lookUpControl(const std::weak_ptr<HostNetworkService>& weak,
                                                          HostClientID client) {
  auto self = weak.lock();
  return self ? self->controlConnection(client) : noConnection();
}

}  // namespace

FirstAnswer<std::shared_ptr<TcpConnection>> HostNetworkService::controlConnection(HostClientID client) {
  FirstAnswer<std::shared_ptr<TcpConnection>> answer(nullptr);
  onQueue([client, reply = answer.producer()](HostNetworkService& self) {
    PeerSession* record = self.peer(client);
    reply.settle(record ? record->control : nullptr);
  });
  return answer;
}

// --- Over the control connection.

Task<bool> HostNetworkService::sendFileChunk(HostClientID client, TavrelMessage message, bool paced) {
  return sendOverControl(weak_from_this(), client, std::move(message), paced);
}

// Holds the service only between suspensions, never across one.
Task<bool> HostNetworkService::sendOverControl(std::weak_ptr<HostNetworkService> weak, HostClientID client,
                                               TavrelMessage message, bool paced) {
  FirstAnswer<std::shared_ptr<TcpConnection>> lookup = lookUpControl(weak, client);
  std::shared_ptr<TcpConnection> control = co_await lookup;
  if (!control) co_return false;
  if (paced) {
    FirstAnswer<bool> waited = answered(false);
    if (auto self = weak.lock()) {
      // Polled on the file-lane queue: neither the main actor nor the network queue waits.
      waited = TCPSendPacing::waitForRoom(TavrelConstants::fileControlUnacknowledgedBytesCap, unsentBytesOf(control),
                                          self->fileLanes_->queue(), kStall);
    }
    const bool hasRoom = co_await waited;
    if (!hasRoom) {
      TavrelLogSink::emit(
          "TavrelMac:client=%@ file chunk — the control connection acknowledged nothing for %.0fs; failing the transfer",
          client.shortID(), kStall);
      co_return false;
    }
  }
  FirstAnswer<bool> sent = answered(false);
  if (auto self = weak.lock()) {
    FirstAnswer<bool> answer(false);
    // A step dropped unrun (the service went meanwhile) answers false through its producer.
    self->onQueue([client, control = std::move(control), message = std::move(message), answer,
                   reply = answer.producer()](HostNetworkService& service) mutable {
      service.sendFileChunkNow(client, control, message, answer, std::move(reply));
    });
    sent = answer;
  }
  const bool taken = co_await sent;
  co_return taken;
}

void HostNetworkService::sendFileChunkNow(HostClientID client, const std::shared_ptr<TcpConnection>& control,
                                          const TavrelMessage& message, FirstAnswer<bool> answer,
                                          FirstAnswer<bool>::Producer reply) {
  PeerSession* record = peer(client);
  // A client that reconnected meanwhile is another conversation: its connection is not used.
  if (!record || record->control != control) {
    reply.settle(false);
    return;
  }
  // File bytes never travel plain, nor under keys still being agreed.
  if (record->channel.phase() != LANControlChannel::Phase::armed) {
    reply.settle(false);
    return;
  }
  auto frame = record->channel.frame(message, /*sealed=*/true);
  if (!frame) {
    dropPeer(client, "LAN seal failed: " + std::string(LANSessionCrypto::describe(frame.error())));
    reply.settle(false);
    return;
  }
  TimerHandle timer = queue_->postAfter(kStall, [answer, client] {
    if (answer.settle(false)) {
      TavrelLogSink::emit("TavrelMac:client=%@ file chunk not taken by the network in %.0fs — failing the transfer",
                          client.shortID(), kStall);
    }
  });
  // A send error is the control connection's own business (its state handler drops the client).
  control->send(ByteBuffer(std::move(*frame)),
                [reply = std::move(reply), timer](const std::optional<NetError>& error) {
                  timer.cancel();
                  reply.settle(!error);
                });
}

// --- File lanes: the file-lane host does the work; grants start from the client's session.

FirstAnswer<std::optional<HostNetworkService::FileLaneTicket>> HostNetworkService::grantFileLane(HostClientID client) {
  // A dropped producer answers none: that covers a service that is gone before the work runs.
  FirstAnswer<std::optional<FileLaneTicket>> answer(std::nullopt);
  onQueue([client, reply = answer.producer()](HostNetworkService& self) mutable {
    PeerSession* record = self.peer(client);
    if (!record || record->channel.phase() != LANControlChannel::Phase::armed) {
      reply.settle(std::nullopt);
      return;
    }
    self.fileLanes_->grant(FileLaneGrant{client, record->control, record->channel.keys(), 0}, std::move(reply));
  });
  return answer;
}

std::shared_ptr<FileLane> HostNetworkService::fileLane(HostClientID client) const { return fileLanes_->lane(client); }

void HostNetworkService::closeFileLane(const std::shared_ptr<FileLane>& lane, const std::string& reason) {
  fileLanes_->close(lane, reason);
}

Task<bool> HostNetworkService::sendFileLaneMessage(HostClientID client, TavrelMessage message) {
  return fileLanes_->send(client, std::move(message));
}

Task<bool> HostNetworkService::sendFileLaneChunk(HostClientID client, Uuid transferID, std::uint64_t offset,
                                                 ByteBuffer bytes) {
  return fileLanes_->sendChunk(client, transferID, offset, std::move(bytes));
}

}  // namespace tavrel

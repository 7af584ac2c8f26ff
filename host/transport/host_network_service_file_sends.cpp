// Outgoing file transfers, one message per call: over the control connection or over the
// client's file lane. Each call is answered exactly once, by the send's completion or by its
// 30 s timer.
#include <span>
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/lan_file_lane_framing.h"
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
      // Polled on a queue of its own: neither the main actor nor the network queue waits.
      waited = TCPSendPacing::waitForRoom(TavrelConstants::fileControlUnacknowledgedBytesCap, unsentBytesOf(control),
                                          *self->filePacingQueue_, kStall);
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

// --- Over the file lane.

Task<bool> HostNetworkService::sendFileLaneMessage(HostClientID client, TavrelMessage message) {
  return sendOverFileLane(weak_from_this(), client, std::move(message));
}

Task<bool> HostNetworkService::sendOverFileLane(std::weak_ptr<HostNetworkService> weak, HostClientID client,
                                                TavrelMessage message) {
  FirstAnswer<bool> sent = answered(false);
  if (auto self = weak.lock()) {
    // fileLane() leaves out a lane that is closed already.
    if (auto lane = self->fileLane(client)) {
      FirstAnswer<bool> answer(false);
      // A step dropped unrun (the service went meanwhile) answers false through its producer.
      self->fileLaneQueue_->post([weak, lane, message = std::move(message), reply = answer.producer()]() mutable {
        if (auto service = weak.lock()) service->sendOnFileLaneWhenRoom(lane, std::move(message), std::move(reply));
      });
      sent = answer;
    }
  }
  const bool taken = co_await sent;
  co_return taken;
}

void HostNetworkService::sendOnFileLaneWhenRoom(const std::shared_ptr<FileLane>& lane, TavrelMessage message,
                                                FirstAnswer<bool>::Producer reply) {
  requireOn(*fileLaneQueue_);
  // Room at once is the common case of a moving transfer: no wait to set up.
  const auto unsent = lane->connection->unsentBytes();
  if (unsent && static_cast<std::int64_t>(*unsent) <= TavrelConstants::fileLaneUnacknowledgedBytesCap) {
    sendOnFileLaneNow(lane, message, std::move(reply));
    return;
  }
  auto waited = TCPSendPacing::waitForRoom(TavrelConstants::fileLaneUnacknowledgedBytesCap,
                                           unsentBytesOf(lane->connection), *fileLaneQueue_, kStall);
  waited.onSettled(*fileLaneQueue_, [weak = weak_from_this(), lane, message = std::move(message),
                                     reply = std::move(reply)](bool hasRoom) mutable {
    auto self = weak.lock();
    if (!self) {
      reply.settle(false);
      return;
    }
    if (!hasRoom) {
      self->closeFileLane(lane, "it acknowledged nothing for " + std::to_string(static_cast<int>(kStall)) + " s");
      reply.settle(false);
      return;
    }
    self->sendOnFileLaneNow(lane, message, std::move(reply));
  });
}

void HostNetworkService::sendOnFileLaneNow(const std::shared_ptr<FileLane>& lane, const TavrelMessage& message,
                                           FirstAnswer<bool>::Producer reply) {
  if (isFileLaneClosed(*lane)) {
    reply.settle(false);
    return;
  }
  // Sealed and handed over in one step of the lane queue, so frames leave in counter order.
  auto frame = LANFileLaneFraming::frame(message, *lane->crypto, LANFileLaneCrypto::Direction::hostToClient);
  if (!frame) {
    closeFileLane(lane, "seal failed: " + frame.error().description());
    reply.settle(false);
    return;
  }
  // A frame handed to the connection is taken: the pacing check before each send bounds what
  // waits there to the lane's window, so the next chunk is sealed while this one is written.
  // A send that fails, or that the connection has not passed on in 30 s, closes the lane,
  // and every later send answers false.
  std::weak_ptr<FileLane> weakLane = lane;
  TimerHandle timer = fileLaneQueue_->postAfter(kStall, [weak = weak_from_this(), weakLane] {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (self && lane) {
      self->closeFileLane(lane, "a send was not taken in " + std::to_string(static_cast<int>(kStall)) + " s");
    }
  });
  lane->connection->send(ByteBuffer(std::move(*frame)),
                         [weak = weak_from_this(), weakLane, timer](const std::optional<NetError>& error) {
                           timer.cancel();
                           if (!error) return;
                           auto self = weak.lock();
                           auto lane = weakLane.lock();
                           if (self && lane) self->closeFileLane(lane, "send failed: " + error->description());
                         });
  reply.settle(true);
}

}  // namespace tavrel

// Outgoing file messages over a client's lane, one per call, each answered exactly once.
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tcp_send_pacing.h"
#include "host/transport/file_lane_host.h"

namespace tavrel {
namespace {

constexpr double kStall = TavrelConstants::fileTransferStallTimeout;

// Read on the lane queue; a connection that is gone has no figure, which ends the wait.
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

}  // namespace

Task<bool> FileLaneHost::send(HostClientID client, TavrelMessage message) {
  return sendOverLane(weak_from_this(), client, std::move(message));
}

// Holds the host only between suspensions, never across one.
Task<bool> FileLaneHost::sendOverLane(std::weak_ptr<FileLaneHost> weak, HostClientID client, TavrelMessage message) {
  FirstAnswer<bool> sent = answered(false);
  if (auto self = weak.lock()) {
    // lane() leaves out a lane that is closed already.
    if (auto lane = self->lane(client)) {
      FirstAnswer<bool> answer(false);
      // A step dropped unrun (the host went meanwhile) answers false through its producer.
      self->queue_->post([weak, lane, message = std::move(message), reply = answer.producer()]() mutable {
        if (auto host = weak.lock()) host->sendWhenRoom(lane, std::move(message), std::move(reply));
      });
      sent = answer;
    }
  }
  const bool taken = co_await sent;
  co_return taken;
}

void FileLaneHost::sendWhenRoom(const std::shared_ptr<FileLane>& lane, TavrelMessage message,
                                FirstAnswer<bool>::Producer reply) {
  requireOn(*queue_);
  // Room at once is the common case of a moving transfer: no wait to set up.
  const auto unsent = lane->connection->unsentBytes();
  if (unsent && static_cast<std::int64_t>(*unsent) <= TavrelConstants::fileLaneUnacknowledgedBytesCap) {
    sendNow(lane, message, std::move(reply));
    return;
  }
  auto waited = TCPSendPacing::waitForRoom(TavrelConstants::fileLaneUnacknowledgedBytesCap,
                                           unsentBytesOf(lane->connection), *queue_, kStall);
  waited.onSettled(*queue_, [weak = weak_from_this(), lane, message = std::move(message),
                             reply = std::move(reply)](bool hasRoom) mutable {
    auto self = weak.lock();
    if (!self) {
      reply.settle(false);
      return;
    }
    if (!hasRoom) {
      self->close(lane, "it acknowledged nothing for " + std::to_string(static_cast<int>(kStall)) + " s");
      reply.settle(false);
      return;
    }
    self->sendNow(lane, message, std::move(reply));
  });
}

void FileLaneHost::sendNow(const std::shared_ptr<FileLane>& lane, const TavrelMessage& message,
                           FirstAnswer<bool>::Producer reply) {
  if (isClosed(*lane)) {
    reply.settle(false);
    return;
  }
  // Sealed and handed over in one step of the lane queue, so frames leave in counter order.
  auto frame = LANFileLaneFraming::frame(message, *lane->crypto, LANFileLaneCrypto::Direction::hostToClient);
  if (!frame) {
    close(lane, "seal failed: " + frame.error().description());
    reply.settle(false);
    return;
  }
  // A frame handed to the connection is taken: the pacing check before each send bounds what
  // waits there to the lane's window, so the next chunk is sealed while this one is written.
  // A send that fails, or that the connection has not passed on in 30 s, closes the lane,
  // and every later send answers false.
  std::weak_ptr<FileLane> weakLane = lane;
  TimerHandle timer = queue_->postAfter(kStall, [weak = weak_from_this(), weakLane] {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (self && lane) self->close(lane, "a send was not taken in " + std::to_string(static_cast<int>(kStall)) + " s");
  });
  lane->connection->send(ByteBuffer(std::move(*frame)),
                         [weak = weak_from_this(), weakLane, timer](const std::optional<NetError>& error) {
                           timer.cancel();
                           if (!error) return;
                           auto self = weak.lock();
                           auto lane = weakLane.lock();
                           if (self && lane) self->close(lane, "send failed: " + error->description());
                         });
  reply.settle(true);
}

}  // namespace tavrel

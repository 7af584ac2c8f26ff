// Outgoing file messages over a client's lane, one per call, each answered exactly once. A
// message is handed to the connection while the lane holds at most 256 KiB that the kernel
// has not taken; a send that finds no room waits for the completion that makes it, not for a
// poll. The lane's socket has its low-water mark at the same 256 KiB, so the kernel takes
// bytes only while it holds less than that unsent: the two together keep what waits to leave
// near the window while the connection never runs dry.
#include <algorithm>
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_constants.h"
#include "host/transport/file_lane_host.h"

namespace tavrel {
namespace {

constexpr double kStall = TavrelConstants::fileTransferStallTimeout;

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
  if (isClosed(*lane)) {
    reply.settle(false);
    return;
  }
  // Room at once is the common case of a moving transfer: no wait to set up.
  if (lane->waitingSends.empty() && hasRoom(*lane)) {
    sendNow(lane, message, std::move(reply));
    return;
  }
  // Woken by the completion that makes room (takeSent), or given up on after 30 s; closing
  // the lane answers every waiting send false.
  std::weak_ptr<FileLane> weakLane = lane;
  TimerHandle stall = queue_->postAfter(kStall, [weak = weak_from_this(), weakLane] {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (self && lane) self->close(lane, "it acknowledged nothing for " + std::to_string(static_cast<int>(kStall)) + " s");
  });
  lane->waitingSends.push_back(FileLane::WaitingSend{std::move(message), std::move(reply), std::move(stall)});
}

bool FileLaneHost::hasRoom(const FileLane& lane) {
  return static_cast<std::int64_t>(lane.queuedBytes) <= TavrelConstants::fileLaneUnacknowledgedBytesCap;
}

void FileLaneHost::takeSent(const std::shared_ptr<FileLane>& lane, std::size_t bytes) {
  requireOn(*queue_);
  lane->queuedBytes -= std::min(bytes, lane->queuedBytes);
  while (!lane->waitingSends.empty() && hasRoom(*lane) && !isClosed(*lane)) {
    FileLane::WaitingSend next = std::move(lane->waitingSends.front());
    lane->waitingSends.pop_front();
    next.stall.cancel();
    sendNow(lane, next.message, std::move(next.reply));
  }
}

void FileLaneHost::failWaitingSends(FileLane& lane) {
  requireOn(*queue_);
  auto waiting = std::exchange(lane.waitingSends, {});
  for (auto& send : waiting) {
    send.stall.cancel();
    send.reply.settle(false);
  }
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
  // A frame handed to the connection is taken: the window bounds what waits here, and the
  // connection's low-water mark what waits in the kernel, so the next chunk is sealed while
  // this one is written. A send that fails, or that the connection has not passed on in
  // 30 s, closes the lane, and every later send answers false.
  std::weak_ptr<FileLane> weakLane = lane;
  TimerHandle timer = queue_->postAfter(kStall, [weak = weak_from_this(), weakLane] {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (!self || !lane) return;
    // With sends waiting behind it, this is the lane's window that did not move.
    const std::string what = lane->waitingSends.empty() ? "a send was not taken in " : "it acknowledged nothing for ";
    self->close(lane, what + std::to_string(static_cast<int>(kStall)) + " s");
  });
  const std::size_t bytes = frame->size();
  lane->queuedBytes += bytes;
  lane->connection->send(ByteBuffer(std::move(*frame)),
                         [weak = weak_from_this(), weakLane, timer, bytes](const std::optional<NetError>& error) {
                           timer.cancel();
                           auto self = weak.lock();
                           auto lane = weakLane.lock();
                           if (!self || !lane) return;
                           if (error) {
                             self->close(lane, "send failed: " + error->description());
                             return;
                           }
                           self->takeSent(lane, bytes);
                         });
  reply.settle(true);
}

}  // namespace tavrel

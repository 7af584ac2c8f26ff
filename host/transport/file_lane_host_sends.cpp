// Outgoing file messages over a client's lane, one per call, each answered exactly once. A
// message is taken into the lane while the lane holds at most 256 KiB that the kernel has not
// taken: then the caller's answer comes at once, without a trip to the lane queue and back,
// and the sealing and the hand-over follow there in the order of the calls. A send that finds
// no room waits on the lane queue for the completion that makes it, not for a poll. The
// lane's socket has its low-water mark at the same 256 KiB, so the kernel takes bytes only
// while it holds less than that unsent: the two together keep what waits to leave near the
// window while the connection never runs dry.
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

std::string stalledFor(const char* what) { return what + std::to_string(static_cast<int>(kStall)) + " s"; }

// What a send is counted as in the window until its frame is sealed and its size known.
std::size_t payloadBytes(const FileLane::Outgoing& outgoing) {
  if (const auto* chunk = std::get_if<SharedFileChunk>(&outgoing)) return chunk->bytes.size();
  const auto& message = std::get<TavrelMessage>(outgoing);
  if (const auto* chunk = message.getIf<msg::FileChunk>()) return chunk->bytes.size();
  return 0;
}

bool isFileSend(const FileLane::Outgoing& outgoing) {
  const auto* message = std::get_if<TavrelMessage>(&outgoing);
  return !message || message->is<msg::FileChunk>() || message->is<msg::FileEnd>();
}

std::expected<ByteBuffer, LANFileLaneCrypto::Failure> frameOf(const FileLane::Outgoing& outgoing,
                                                              LANFileLaneCrypto& crypto) {
  constexpr auto direction = LANFileLaneCrypto::Direction::hostToClient;
  if (const auto* chunk = std::get_if<SharedFileChunk>(&outgoing)) {
    return LANFileLaneFraming::chunkFrame(chunk->transferID, chunk->offset, chunk->bytes.view(), crypto, direction);
  }
  auto frame = LANFileLaneFraming::frame(std::get<TavrelMessage>(outgoing), crypto, direction);
  if (!frame) return std::unexpected(frame.error());
  return ByteBuffer(std::move(*frame));
}

}  // namespace

Task<bool> FileLaneHost::send(HostClientID client, TavrelMessage message) {
  return sendOverLane(weak_from_this(), client, std::move(message));
}

Task<bool> FileLaneHost::sendChunk(HostClientID client, Uuid transferID, std::uint64_t offset, ByteBuffer bytes) {
  return sendOverLane(weak_from_this(), client, SharedFileChunk{transferID, offset, std::move(bytes)});
}

// Holds the host only between suspensions, never across one.
Task<bool> FileLaneHost::sendOverLane(std::weak_ptr<FileLaneHost> weak, HostClientID client,
                                      FileLane::Outgoing outgoing) {
  FirstAnswer<bool> sent = answered(false);
  if (auto self = weak.lock()) {
    // lane() leaves out a lane that is closed already.
    if (auto lane = self->lane(client)) {
      // Room now, and no send waiting for it before this one: taken at once. One sender (the
      // main actor) makes this check, so the window is overrun by no more than its one send.
      // Anything but a file message takes the queue's road, which refuses it and closes the lane.
      if (isFileSend(outgoing) && lane->waitingCount.load() == 0 && hasRoom(*lane)) {
        const std::size_t reserved = payloadBytes(outgoing);
        lane->queuedBytes += reserved;
        self->queue_->post([weak, lane, outgoing = std::move(outgoing), reserved]() mutable {
          auto host = weak.lock();
          if (host) {
            host->sendNow(lane, outgoing, reserved, std::nullopt);
          } else {
            lane->queuedBytes -= reserved;
          }
        });
        sent = answered(true);
      } else {
        FirstAnswer<bool> answer(false);
        // Counted from here, so that no send after it is taken at once ahead of it.
        ++lane->waitingCount;
        // A step dropped unrun (the host went meanwhile) answers false through its producer.
        self->queue_->post([weak, lane, outgoing = std::move(outgoing), reply = answer.producer()]() mutable {
          if (auto host = weak.lock()) host->sendWhenRoom(lane, std::move(outgoing), std::move(reply));
          --lane->waitingCount;
        });
        sent = answer;
      }
    }
  }
  const bool taken = co_await sent;
  co_return taken;
}

void FileLaneHost::sendWhenRoom(const std::shared_ptr<FileLane>& lane, FileLane::Outgoing outgoing,
                                FirstAnswer<bool>::Producer reply) {
  requireOn(*queue_);
  if (isClosed(*lane)) {
    reply.settle(false);
    return;
  }
  // Room by now is the common case of a moving transfer: no wait to set up.
  if (lane->waitingSends.empty() && hasRoom(*lane)) {
    const std::size_t reserved = payloadBytes(outgoing);
    lane->queuedBytes += reserved;
    sendNow(lane, outgoing, reserved, std::move(reply));
    return;
  }
  // Woken by the completion that makes room (takeSent), or given up on after 30 s; closing
  // the lane answers every waiting send false.
  std::weak_ptr<FileLane> weakLane = lane;
  TimerHandle stall = queue_->postAfter(kStall, [weak = weak_from_this(), weakLane] {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (self && lane) self->close(lane, stalledFor("it acknowledged nothing for "));
  });
  lane->waitingSends.push_back(FileLane::WaitingSend{std::move(outgoing), std::move(reply), std::move(stall)});
  ++lane->waitingCount;
}

bool FileLaneHost::hasRoom(const FileLane& lane) {
  return static_cast<std::int64_t>(lane.queuedBytes.load()) <= TavrelConstants::fileLaneUnacknowledgedBytesCap;
}

void FileLaneHost::takeSent(const std::shared_ptr<FileLane>& lane, std::size_t bytes) {
  requireOn(*queue_);
  lane->queuedBytes -= bytes;
  if (!lane->handedAt.empty()) lane->handedAt.pop_front();
  while (!lane->waitingSends.empty() && hasRoom(*lane) && !isClosed(*lane)) {
    FileLane::WaitingSend next = std::move(lane->waitingSends.front());
    lane->waitingSends.pop_front();
    --lane->waitingCount;
    next.stall.cancel();
    const std::size_t reserved = payloadBytes(next.outgoing);
    lane->queuedBytes += reserved;
    sendNow(lane, next.outgoing, reserved, std::move(next.reply));
  }
}

void FileLaneHost::failWaitingSends(FileLane& lane) {
  requireOn(*queue_);
  auto waiting = std::exchange(lane.waitingSends, {});
  lane.waitingCount -= waiting.size();
  for (auto& send : waiting) {
    send.stall.cancel();
    send.reply.settle(false);
  }
}

void FileLaneHost::sendNow(const std::shared_ptr<FileLane>& lane, const FileLane::Outgoing& outgoing,
                           std::size_t reserved, std::optional<FirstAnswer<bool>::Producer> reply) {
  requireOn(*queue_);
  const auto answer = [&reply](bool taken) {
    if (reply) reply->settle(taken);
  };
  if (isClosed(*lane)) {
    lane->queuedBytes -= reserved;
    answer(false);
    return;
  }
  // Sealed and handed over in one step of the lane queue, so frames leave in counter order. A
  // message other than a file's fails here and closes the lane.
  auto frame = frameOf(outgoing, *lane->crypto);
  if (!frame) {
    lane->queuedBytes -= reserved;
    close(lane, "seal failed: " + frame.error().description());
    answer(false);
    return;
  }
  // A frame handed to the connection is taken: the window bounds what waits here, and the
  // connection's low-water mark what waits in the kernel, so the next chunk is sealed while
  // this one is written. A send that fails, or that the connection has not passed on in
  // 30 s, closes the lane, and every later send answers false.
  const std::size_t bytes = frame->size();
  lane->queuedBytes += bytes;
  lane->queuedBytes -= reserved;
  lane->handedAt.push_back(now());
  armStallTimer(lane);
  std::weak_ptr<FileLane> weakLane = lane;
  lane->connection->send(std::move(*frame),
                         [weak = weak_from_this(), weakLane, bytes](const std::optional<NetError>& error) {
                           auto self = weak.lock();
                           auto lane = weakLane.lock();
                           if (!self || !lane) return;
                           if (error) {
                             self->close(lane, "send failed: " + error->description());
                             return;
                           }
                           self->takeSent(lane, bytes);
                         });
  answer(true);
}

// One timer per lane rather than one per frame: completions come in the order of the sends, so
// the oldest frame is the one that may have waited too long.
void FileLaneHost::armStallTimer(const std::shared_ptr<FileLane>& lane) {
  if (lane->stallTimerArmed || lane->handedAt.empty()) return;
  lane->stallTimerArmed = true;
  const double due = std::max(0.0, lane->handedAt.front() + kStall - now());
  queue_->postAfter(due, [weak = weak_from_this(), weakLane = std::weak_ptr<FileLane>(lane)] {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (self && lane) self->stallTimerFired(lane);
  });
}

void FileLaneHost::stallTimerFired(const std::shared_ptr<FileLane>& lane) {
  requireOn(*queue_);
  lane->stallTimerArmed = false;
  if (isClosed(*lane) || lane->handedAt.empty()) return;
  if (now() - lane->handedAt.front() >= kStall) {
    // With sends waiting behind it, this is the lane's window that did not move.
    close(lane, stalledFor(lane->waitingSends.empty() ? "a send was not taken in " : "it acknowledged nothing for "));
    return;
  }
  armStallTimer(lane);
}

}  // namespace tavrel

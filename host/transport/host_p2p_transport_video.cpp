// Outbound video: every encoded frame on its own unidirectional stream, a few frames in flight
// per client (more room for key frames), falling priorities so older frames go first, and a
// key frame cancelling the older frames of its pipeline that have not left yet.
#include <algorithm>
#include <cstdio>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

namespace {

using Priority = TavrelP2PConstants::StreamPriority;

double msSince(const Executor& executor, double start) { return (executor.clock().monotonicNow() - start) * 1000; }

std::string twoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

bool HostP2PTransport::VideoUniTicket::attach(std::shared_ptr<P2PSendStream> opened) {
  std::lock_guard guard(lock);
  if (flushed) return false;
  stream = std::move(opened);
  return true;
}

void HostP2PTransport::sendVideo(const VideoFrameData& frame, HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  route->queue->post([weak = weak_from_this(), route, frame] {
    if (auto self = weak.lock()) self->sendVideoUni(frame, route, std::nullopt);
  });
}

void HostP2PTransport::sendDeskVideo(const VideoFrameData& frame, std::uint16_t desk, HostClientID pipelineID,
                                     HostClientID owner) {
  auto route = mediaRoute(owner);
  if (!route) return;
  route->queue->post([weak = weak_from_this(), route, frame, desk, pipelineID] {
    if (auto self = weak.lock()) self->sendVideoUni(frame, route, DeskFrame{desk, pipelineID});
  });
}

std::optional<std::int64_t> HostP2PTransport::videoUniDepth(HostClientID client) const {
  auto route = mediaRoute(client);
  if (!route) return std::nullopt;
  std::lock_guard guard(route->depthLock);
  return route->depthMirror;
}

void HostP2PTransport::sendVideoUni(const VideoFrameData& frame, const std::shared_ptr<MediaRoute>& route,
                                    std::optional<DeskFrame> desk) {
  requireOn(*route->queue);
  if (isRetired(*route)) return;
  const HostClientID pipeline = desk ? desk->pipelineID : route->id;
  const std::int64_t limit =
      TavrelP2PConstants::maxInFlightVideoUnis + (frame.isKeyFrame ? TavrelP2PConstants::keyframeUniReserve : 0);
  if (route->inFlightVideoUnis >= limit) {
    ++route->skippedVideoFrames;
    if (callbacks_.onVideoFrameSkipped) {
      callbacks_.onVideoFrameSkipped(pipeline, static_cast<int>(route->inFlightVideoUnis));
    }
    if (frame.isKeyFrame) {
      const std::string where = desk ? " desk=" + std::to_string(desk->desk) : std::string();
      TavrelLogSink::emit("TavrelMac:client=%@ p2p KEYFRAME dropped (uni cap+reserve)%@ total=%llu",
                          route->id.shortID(), where, route->skippedVideoFrames);
      if (callbacks_.onKeyframeResolved) callbacks_.onKeyframeResolved(pipeline, frame.presentationTime, false);
    }
    return;
  }

  const std::int32_t priority =
      route->nextVideoPriority > Priority::videoFloor ? route->nextVideoPriority : Priority::videoCeiling;
  route->nextVideoPriority = priority - 1;
  if (frame.isKeyFrame) flushOlderVideo(*route, pipeline);
  ++route->inFlightVideoUnis;
  {
    std::lock_guard guard(route->depthLock);
    route->depthMirror = route->inFlightVideoUnis;
  }

  // The head is written first and the picture after it from the encoder's own buffer, so the
  // picture is never copied on its way to the stream.
  using Kind = TavrelP2PConstants::UniStreamKind;
  Bytes head;
  TavrelBinaryCodec::encodeVideoFrameHead(
      frame, desk ? std::optional<std::uint16_t>(desk->desk) : std::nullopt,
      static_cast<std::uint8_t>(desk ? Kind::deskScoped : Kind::videoFrame), head);
  auto ticket = std::make_shared<VideoUniTicket>(pipeline, head.size() + frame.bufferData.size());
  route->unfinishedVideo.push_back(ticket);

  const double scheduledAt = route->queue->clock().monotonicNow();
  route->videoUniDepth.noteDepth(route->inFlightVideoUnis);
  FirstAnswer<bool> ended(false);
  FirstAnswer<std::shared_ptr<P2PSendStream>> opened(nullptr);
  auto previous = std::exchange(route->videoUniOpenChain, ended);
  spawn(*route->queue,
        openVideoUni(route, scheduledAt, std::move(previous), ended.producer(), opened.producer(), ticket));
  std::optional<double> keyFrameTime;
  std::function<void(HostClientID, double, bool)> resolved;
  if (frame.isKeyFrame) {
    keyFrameTime = frame.presentationTime;
    resolved = callbacks_.onKeyframeResolved;
  }
  spawn(*route->queue, writeVideoUni(std::move(opened), ByteBuffer(std::move(head)), frame.bufferData, priority,
                                     route, std::move(ticket), pipeline, keyFrameTime, std::move(resolved)));
}

void HostP2PTransport::flushOlderVideo(MediaRoute& route, HostClientID pipeline) {
  requireOn(*route.queue);
  auto& list = route.unfinishedVideo;
  if (list.empty()) return;
  std::size_t kept = 0;
  for (const auto& ticket : list) {
    std::lock_guard guard(ticket->lock);
    if (!ticket->written || !ticket->stream || ticket->stream->hasPendingData()) break;
    ++kept;
  }
  std::vector<std::shared_ptr<VideoUniTicket>> cancelled;
  std::deque<std::shared_ptr<VideoUniTicket>> remaining(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept));
  for (auto it = list.begin() + static_cast<std::ptrdiff_t>(kept); it != list.end(); ++it) {
    if ((*it)->pipelineID == pipeline) {
      cancelled.push_back(*it);
    } else {
      remaining.push_back(*it);
    }
  }
  if (cancelled.empty()) return;
  list = std::move(remaining);

  int reset = 0;
  int neverOpened = 0;
  std::size_t bytes = 0;
  for (const auto& ticket : cancelled) {
    std::shared_ptr<P2PSendStream> stream;
    {
      std::lock_guard guard(ticket->lock);
      ticket->flushed = true;
      stream = ticket->stream;
    }
    bytes += ticket->bytes;
    if (stream) {
      ++reset;
      route.queue->post([stream] { (void)stream->reset(videoFlushResetCode); });
    } else {
      ++neverOpened;
    }
  }
  TavrelLogSink::emit(
      "TavrelMac:client=%@ p2p flush — %d older frames behind a keyframe (%d reset, %d never opened, %d kB); %d kept, "
      "all sent",
      pipeline.shortID(), static_cast<int>(cancelled.size()), reset, neverOpened, static_cast<int>(bytes / 1000),
      static_cast<int>(kept));
}

Task<void> HostP2PTransport::openVideoUni(std::shared_ptr<MediaRoute> route, double scheduledAt,
                                          std::optional<FirstAnswer<bool>> previous, FirstAnswer<bool>::Producer ended,
                                          FirstAnswer<std::shared_ptr<P2PSendStream>>::Producer opened,
                                          std::shared_ptr<VideoUniTicket> ticket) {
  const Executor& clock = *route->queue;
  route->videoSchedMeter.note(msSince(clock, scheduledAt));
  const double chainStart = clock.clock().monotonicNow();
  if (previous) {
    const bool before = co_await *previous;
    (void)before;
  }
  route->videoChainMeter.note(msSince(clock, chainStart));
  bool cancelled = false;
  {
    std::lock_guard guard(ticket->lock);
    cancelled = ticket->flushed;
  }
  std::shared_ptr<P2PSendStream> stream;
  if (!cancelled) {
    const double openStart = clock.clock().monotonicNow();
    auto made = co_await route->connection->openUni();
    route->videoOpenMeter.note(msSince(clock, openStart));
    if (made) {
      if (ticket->attach(*made)) {
        stream = std::move(*made);
      } else {
        (void)(*made)->reset(videoFlushResetCode);
      }
    }
  }
  // The next frame's open may start before this frame's write does.
  ended.settle(true);
  opened.settle(std::move(stream));
}

Task<void> HostP2PTransport::writeVideoUni(FirstAnswer<std::shared_ptr<P2PSendStream>> opened, ByteBuffer head,
                                           ByteBuffer picture,
                                           std::int32_t priority, std::shared_ptr<MediaRoute> route,
                                           std::shared_ptr<VideoUniTicket> ticket, HostClientID pipeline,
                                           std::optional<double> keyFramePresentationTime,
                                           std::function<void(HostClientID, double, bool)> onKeyframeResolved) {
  auto resolve = [&](bool delivered) {
    if (keyFramePresentationTime && onKeyframeResolved) {
      onKeyframeResolved(pipeline, *keyFramePresentationTime, delivered);
    }
  };
  std::shared_ptr<P2PSendStream> stream = co_await opened;
  if (!stream) {
    releaseVideoSlot(route, std::move(ticket));
    resolve(false);
    co_return;
  }
  const Executor& clock = *route->queue;
  const double writeStart = clock.clock().monotonicNow();
  (void)stream->setPriority(priority);
  Task<P2PResult<void>> writingHead = stream->writeAll(std::move(head));
  auto written = co_await std::move(writingHead);
  if (written.has_value() && !picture.empty()) {
    Task<P2PResult<void>> writingPicture = stream->writeAll(std::move(picture));
    written = co_await std::move(writingPicture);
  }
  const bool finished = written.has_value() && stream->finish().has_value();
  route->videoWriteMeter.note(msSince(clock, writeStart));
  if (!finished) {
    releaseVideoSlot(route, std::move(ticket));
    resolve(false);
    co_return;
  }
  {
    std::lock_guard guard(ticket->lock);
    ticket->written = true;
  }
  // The slot goes back once the bytes are handed over; the ticket stays listed until the
  // client's answer, so a later key frame can still tell what has left.
  route->queue->post([route] {
    route->inFlightVideoUnis = std::max<std::int64_t>(route->inFlightVideoUnis - 1, 0);
    std::lock_guard guard(route->depthLock);
    route->depthMirror = route->inFlightVideoUnis;
  });
  auto outcome = co_await stream->stopped();
  route->queue->post([route, ticket] { std::erase(route->unfinishedVideo, ticket); });
  resolve(outcome.has_value() && !outcome->has_value());
}

void HostP2PTransport::releaseVideoSlot(const std::shared_ptr<MediaRoute>& route,
                                        std::shared_ptr<VideoUniTicket> ticket) {
  route->queue->post([route, ticket = std::move(ticket)] {
    route->inFlightVideoUnis = std::max<std::int64_t>(route->inFlightVideoUnis - 1, 0);
    {
      std::lock_guard guard(route->depthLock);
      route->depthMirror = route->inFlightVideoUnis;
    }
    std::erase(route->unfinishedVideo, ticket);
  });
}

void HostP2PTransport::logSendWindow(HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  const auto sched = route->videoSchedMeter.drain();
  const auto chain = route->videoChainMeter.drain();
  const auto open = route->videoOpenMeter.drain();
  const auto write = route->videoWriteMeter.drain();
  const auto depth = route->videoUniDepth.drain();
  if (sched.count == 0) return;
  TavrelLogSink::emit(
      "TavrelMac:client=%@ p2pSend 1s n=%d sched=%@/%@ chain=%@/%@ open=%@/%@ write=%@/%@ stalls=%d/%d/%d/%d "
      "depth=%d/%d",
      client.shortID(), sched.count, twoDecimals(sched.meanMs), twoDecimals(sched.maxMs), twoDecimals(chain.meanMs),
      twoDecimals(chain.maxMs), twoDecimals(open.meanMs), twoDecimals(open.maxMs), twoDecimals(write.meanMs),
      twoDecimals(write.maxMs), sched.stalls, chain.stalls, open.stalls, write.stalls, depth.peak,
      TavrelP2PConstants::maxInFlightVideoUnis);
}

}  // namespace tavrel

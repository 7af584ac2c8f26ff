#include "host/transport/p2p_media_route.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {

namespace {

using Kind = TavrelP2PConstants::UniStreamKind;
using Priority = TavrelP2PConstants::StreamPriority;

double msSince(const Executor& executor, double start) { return (executor.clock().monotonicNow() - start) * 1000; }

std::string twoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The kind byte, then the encoded message; the end of the stream ends the message.
Bytes streamPayload(Kind kind, const TavrelMessage& message, std::size_t reserve = 0) {
  Bytes payload;
  payload.reserve(reserve);
  payload.push_back(static_cast<std::uint8_t>(kind));
  const Bytes body = TavrelBinaryCodec::encode(message);
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

P2PMediaRoute::DatagramCapacity askCapacity(const P2PConnection& connection) {
  const auto size = connection.maxDatagramSize();
  return std::optional<std::uint64_t>(size ? std::optional<std::uint64_t>(*size) : std::nullopt);
}

}  // namespace

P2PMediaRoute::P2PMediaRoute(HostClientID id, std::unique_ptr<SerialExecutor> queue,
                             std::shared_ptr<P2PConnection> connection, Callbacks callbacks)
    : id(id), queue(std::move(queue)), connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}

bool P2PMediaRoute::VideoUniTicket::attach(std::shared_ptr<P2PSendStream> opened) {
  std::lock_guard guard(lock);
  if (flushed) return false;
  stream = std::move(opened);
  return true;
}

// ---------------------------------------------------------------------------------------
// Entry points

void P2PMediaRoute::sendVideo(const VideoFrameData& frame) {
  queue->post([route = shared_from_this(), frame] { route->sendVideoUni(frame, std::nullopt); });
}

void P2PMediaRoute::sendDeskVideo(const VideoFrameData& frame, std::uint16_t desk, HostClientID pipelineID) {
  queue->post([route = shared_from_this(), frame, desk, pipelineID] {
    route->sendVideoUni(frame, DeskFrame{desk, pipelineID});
  });
}

void P2PMediaRoute::sendDeskScoped(const TavrelMessage& message, std::uint16_t desk) {
  queue->post([route = shared_from_this(), message, desk] {
    if (route->isRetired()) return;
    Bytes payload = streamPayload(Kind::deskScoped, TavrelMessage(msg::DeskScoped::wrap(desk, message)));
    spawn(*route->queue, sendOneShot(route->connection_, ByteBuffer(std::move(payload)), Priority::backdrop));
  });
}

void P2PMediaRoute::sendBackdropStill(const msg::BackdropStill& still) {
  queue->post([route = shared_from_this(), still] {
    if (route->isRetired()) return;
    Bytes payload = streamPayload(Kind::backdropStill, TavrelMessage(still));
    spawn(*route->queue, sendOneShot(route->connection_, ByteBuffer(std::move(payload)), Priority::backdrop));
  });
}

void P2PMediaRoute::sendAudioBundle(const AudioBundle& bundle) {
  queue->post([route = shared_from_this(), bundle] { route->sendAudioOnQueue(bundle); });
}

std::int64_t P2PMediaRoute::videoUniDepth() const {
  std::lock_guard guard(depthLock_);
  return depthMirror_;
}

void P2PMediaRoute::retire() {
  retired_.store(true);
  queue->post([route = shared_from_this()] { route->videoUniOpenChain_.reset(); });
}

Task<void> P2PMediaRoute::sendOneShot(std::shared_ptr<P2PConnection> connection, ByteBuffer payload,
                                      std::int32_t priority) {
  auto opened = co_await connection->openUni();
  if (!opened) co_return;
  const std::shared_ptr<P2PSendStream> stream = *opened;
  (void)stream->setPriority(priority);
  Task<P2PResult<void>> writing = stream->writeAll(payload);
  auto written = co_await std::move(writing);
  if (!written) co_return;
  (void)stream->finish();
}

// ---------------------------------------------------------------------------------------
// Video

void P2PMediaRoute::setInFlightVideo(std::int64_t count) {
  inFlightVideoUnis_ = std::max<std::int64_t>(count, 0);
  std::lock_guard guard(depthLock_);
  depthMirror_ = inFlightVideoUnis_;
}

void P2PMediaRoute::sendVideoUni(const VideoFrameData& frame, std::optional<DeskFrame> desk) {
  requireOn(*queue);
  if (isRetired()) return;
  const HostClientID pipeline = desk ? desk->pipelineID : id;
  const std::int64_t limit =
      TavrelP2PConstants::maxInFlightVideoUnis + (frame.isKeyFrame ? TavrelP2PConstants::keyframeUniReserve : 0);
  if (inFlightVideoUnis_ >= limit) {
    ++skippedVideoFrames;
    if (callbacks_.onVideoFrameSkipped) callbacks_.onVideoFrameSkipped(pipeline, static_cast<int>(inFlightVideoUnis_));
    if (frame.isKeyFrame) {
      const std::string where = desk ? " desk=" + std::to_string(desk->desk) : std::string();
      TavrelLogSink::emit("TavrelMac:client=%@ p2p KEYFRAME dropped (uni cap+reserve)%@ total=%llu", id.shortID(),
                          where, skippedVideoFrames);
      if (callbacks_.onKeyframeResolved) callbacks_.onKeyframeResolved(pipeline, frame.presentationTime, false);
    }
    return;
  }

  const std::int32_t priority = nextVideoPriority > Priority::videoFloor ? nextVideoPriority : Priority::videoCeiling;
  nextVideoPriority = priority - 1;
  if (frame.isKeyFrame) flushOlderVideo(pipeline);
  setInFlightVideo(inFlightVideoUnis_ + 1);

  // The head is written first and the picture after it from the encoder's own buffer, so the
  // picture is never copied on its way to the stream.
  Bytes head;
  TavrelBinaryCodec::encodeVideoFrameHead(frame, desk ? std::optional<std::uint16_t>(desk->desk) : std::nullopt,
                                          static_cast<std::uint8_t>(desk ? Kind::deskScoped : Kind::videoFrame), head);
  auto ticket = std::make_shared<VideoUniTicket>(pipeline, head.size() + frame.bufferData.size());
  unfinishedVideo_.push_back(ticket);

  const double scheduledAt = queue->clock().monotonicNow();
  videoUniDepthCounter_.noteDepth(inFlightVideoUnis_);
  FirstAnswer<bool> ended(false);
  FirstAnswer<std::shared_ptr<P2PSendStream>> opened(nullptr);
  auto previous = std::exchange(videoUniOpenChain_, ended);
  auto self = shared_from_this();
  spawn(*queue, openVideoUni(self, scheduledAt, std::move(previous), ended.producer(), opened.producer(), ticket));
  std::optional<double> keyFrameTime;
  std::function<void(HostClientID, double, bool)> resolved;
  if (frame.isKeyFrame) {
    keyFrameTime = frame.presentationTime;
    resolved = callbacks_.onKeyframeResolved;
  }
  spawn(*queue, writeVideoUni(std::move(opened), ByteBuffer(std::move(head)), frame.bufferData, priority, self,
                              std::move(ticket), pipeline, keyFrameTime, std::move(resolved)));
}

void P2PMediaRoute::flushOlderVideo(HostClientID pipeline) {
  requireOn(*queue);
  auto& list = unfinishedVideo_;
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
      queue->post([stream] { (void)stream->reset(videoFlushResetCode); });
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

Task<void> P2PMediaRoute::openVideoUni(std::shared_ptr<P2PMediaRoute> route, double scheduledAt,
                                       std::optional<FirstAnswer<bool>> previous, FirstAnswer<bool>::Producer ended,
                                       FirstAnswer<std::shared_ptr<P2PSendStream>>::Producer opened,
                                       std::shared_ptr<VideoUniTicket> ticket) {
  const Executor& clock = *route->queue;
  route->videoSchedMeter_.note(msSince(clock, scheduledAt));
  const double chainStart = clock.clock().monotonicNow();
  if (previous) {
    const bool before = co_await *previous;
    (void)before;
  }
  route->videoChainMeter_.note(msSince(clock, chainStart));
  bool cancelled = false;
  {
    std::lock_guard guard(ticket->lock);
    cancelled = ticket->flushed;
  }
  std::shared_ptr<P2PSendStream> stream;
  if (!cancelled) {
    const double openStart = clock.clock().monotonicNow();
    auto made = co_await route->connection_->openUni();
    route->videoOpenMeter_.note(msSince(clock, openStart));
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

Task<void> P2PMediaRoute::writeVideoUni(FirstAnswer<std::shared_ptr<P2PSendStream>> opened, ByteBuffer head,
                                        ByteBuffer picture, std::int32_t priority,
                                        std::shared_ptr<P2PMediaRoute> route, std::shared_ptr<VideoUniTicket> ticket,
                                        HostClientID pipeline, std::optional<double> keyFramePresentationTime,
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
  route->videoWriteMeter_.note(msSince(clock, writeStart));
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
  route->queue->post([route] { route->setInFlightVideo(route->inFlightVideoUnis_ - 1); });
  auto outcome = co_await stream->stopped();
  route->queue->post([route, ticket] { std::erase(route->unfinishedVideo_, ticket); });
  resolve(outcome.has_value() && !outcome->has_value());
}

void P2PMediaRoute::releaseVideoSlot(const std::shared_ptr<P2PMediaRoute>& route,
                                     std::shared_ptr<VideoUniTicket> ticket) {
  route->queue->post([route, ticket = std::move(ticket)] {
    route->setInFlightVideo(route->inFlightVideoUnis_ - 1);
    std::erase(route->unfinishedVideo_, ticket);
  });
}

void P2PMediaRoute::logSendWindow() {
  const auto sched = videoSchedMeter_.drain();
  const auto chain = videoChainMeter_.drain();
  const auto open = videoOpenMeter_.drain();
  const auto write = videoWriteMeter_.drain();
  const auto depth = videoUniDepthCounter_.drain();
  if (sched.count == 0) return;
  TavrelLogSink::emit(
      "TavrelMac:client=%@ p2pSend 1s n=%d sched=%@/%@ chain=%@/%@ open=%@/%@ write=%@/%@ stalls=%d/%d/%d/%d "
      "depth=%d/%d",
      id.shortID(), sched.count, twoDecimals(sched.meanMs), twoDecimals(sched.maxMs), twoDecimals(chain.meanMs),
      twoDecimals(chain.maxMs), twoDecimals(open.meanMs), twoDecimals(open.maxMs), twoDecimals(write.meanMs),
      twoDecimals(write.maxMs), sched.stalls, chain.stalls, open.stalls, write.stalls, depth.peak,
      TavrelP2PConstants::maxInFlightVideoUnis);
}

// ---------------------------------------------------------------------------------------
// Audio: a datagram when it fits, otherwise a stream of its own, a few in flight.

void P2PMediaRoute::sendAudioOnQueue(const AudioBundle& bundle) {
  requireOn(*queue);
  if (isRetired()) return;
  if (!datagramCapacity_) datagramCapacity_ = askCapacity(*connection_);
  Bytes payload = streamPayload(Kind::audioBundle, TavrelMessage(msg::AudioBundle{bundle}),
                                static_cast<std::size_t>(std::max<std::int64_t>(bundle.byteCount(), 0)) + 25);
  const std::optional<std::uint64_t> capacity = *datagramCapacity_;
  if (capacity && payload.size() <= *capacity) {
    if (!loggedAudioCarriage_) {
      loggedAudioCarriage_ = true;
      TavrelLogSink::emit("TavrelMac:client=%@ audio via QUIC datagram (max=%llu B, bundle=%d B)", id.shortID(),
                          *capacity, static_cast<int>(payload.size()));
    }
    auto sent = connection_->sendDatagram(ByteBuffer::copyOf(payload));
    if (sent || sent.error().kind != P2PErrorKind::datagramTooLarge) return;
    // The path changed under the route (a new path, a smaller MTU): learn the new room, so
    // later bundles pick their way by it, and carry this one on a stream.
    datagramCapacity_ = askCapacity(*connection_);
    const auto now = *datagramCapacity_;
    TavrelLogSink::emit("TavrelMac:client=%@ audio datagram too large — room now %@, bundle of %d B by stream",
                        id.shortID(), now ? std::to_string(*now) + " B" : std::string("none"),
                        static_cast<int>(payload.size()));
    sendAudioByStream(std::move(payload));
    return;
  }
  if (!loggedAudioCarriage_) {
    loggedAudioCarriage_ = true;
    TavrelLogSink::emit("TavrelMac:client=%@ audio via uni fallback (datagrams %@)", id.shortID(),
                        capacity ? "too small for a bundle" : "unsupported by the peer");
  }
  sendAudioByStream(std::move(payload));
}

void P2PMediaRoute::sendAudioByStream(Bytes payload) {
  if (inFlightAudioUnis_ >= TavrelP2PConstants::maxInFlightAudioUnis) {
    if (!loggedAudioUniDrop_) {
      loggedAudioUniDrop_ = true;
      TavrelLogSink::emit("TavrelMac:client=%@ audio uni fallback full (%d in flight) — dropping bundles",
                          id.shortID(), inFlightAudioUnis_);
    }
    return;
  }
  ++inFlightAudioUnis_;
  spawn(*queue, sendAudioStream(shared_from_this(), ByteBuffer(std::move(payload))));
}

Task<void> P2PMediaRoute::sendAudioStream(std::shared_ptr<P2PMediaRoute> route, ByteBuffer payload) {
  Task<void> sending = sendOneShot(route->connection_, payload, Priority::audio);
  co_await std::move(sending);
  route->queue->post([route] { route->inFlightAudioUnis_ = std::max<std::int64_t>(route->inFlightAudioUnis_ - 1, 0); });
}

}  // namespace tavrel

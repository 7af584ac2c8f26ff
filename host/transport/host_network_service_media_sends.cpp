// Media to a client over its UDP route: video and desk video frames under the in-flight cap,
// desk-scoped messages, backdrop stills and audio bundles. Each message is encoded and sealed
// once, on the route's queue, so the session's host-to-client UDP counter is used in queue
// order and the fragments of one message never interleave with another's; the route's sealed
// sends carry them out.
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_video_framing.h"
#include "host/transport/host_network_service.h"

namespace tavrel {
namespace {

constexpr std::int64_t kDatagramBytes = TavrelConstants::udpFragmentPayloadCapacity;

std::uint32_t takeSequence(std::map<std::uint16_t, std::uint32_t>& sequences, std::uint16_t desk) {
  std::uint32_t& next = sequences[desk];
  return next++;  // wraps from 2^32 - 1 to 0
}

}  // namespace

void HostNetworkService::dropIfCounterWrapped(HostClientID client, LANSessionCrypto::SessionError error) {
  if (error != LANSessionCrypto::SessionError::counterWrapped) return;
  onQueue([client](HostNetworkService& self) { self.dropPeer(client, "LAN nonce counter wrapped"); });
}

// --- Video

void HostNetworkService::sendVideo(const VideoFrameData& frame, HostClientID client) {
  if (auto route = mediaRoute(client)) sendVideo(frame, std::move(route));
}

// A frame is sealed and sent on the thread that produced it, holding the route's queue: a
// hop onto the queue would cost every frame a thread's wake-up before its first datagram.
void HostNetworkService::sendVideo(const VideoFrameData& frame, std::shared_ptr<MediaRoute> route) {
  route->queue->sync([&] { sendVideo(frame, *route, std::nullopt); });
}

void HostNetworkService::sendDeskVideo(VideoFrameData frame, DeskScope desk, HostClientID owner) {
  auto route = mediaRoute(owner);
  if (!route) return;
  route->queue->sync([&] { sendVideo(frame, *route, desk); });
}

void HostNetworkService::sendVideo(const VideoFrameData& frame, MediaRoute& route, std::optional<DeskScope> desk) {
  requireOn(*route.queue);
  if (route.isRetired()) return;
  const double sentAt = route.queue->clock().monotonicNow();
  if (const std::size_t writtenOff = route.inFlight.writeOffStale(sentAt); writtenOff > 0) {
    TavrelLogSink::emit(
        "TavrelMac:client=%@ wrote off %d in-flight video frame(s) with no completion — send path is not draining",
        route.id.shortID(), writtenOff);
  }
  // Refused before encoding: a frame over the cap costs nothing.
  if (!route.inFlight.admits(frame.isKeyFrame)) {
    ++route.skippedVideoFrames;
    if (callbacks_.onVideoFrameSkipped) {
      callbacks_.onVideoFrameSkipped(desk ? desk->client : route.id, static_cast<int>(route.inFlight.count()));
    }
    if (frame.isKeyFrame) {
      const std::string deskText = desk ? " desk=" + std::to_string(desk->desk) : std::string();
      TavrelLogSink::emit("TavrelMac:client=%@ KEYFRAME dropped (in-flight cap+reserve)%@ total=%llu", route.id.shortID(),
                          deskText, static_cast<unsigned long long>(route.skippedVideoFrames));
    }
    return;
  }

  // The picture is encrypted from the frame's own buffer into the sealed message, and the
  // datagrams are slices of that: its bytes pass the cipher and then the kernel, nothing else.
  auto sealed = route.sealVideoFrame(frame, desk ? std::optional<std::uint16_t>(desk->desk) : std::nullopt);
  if (!sealed) {
    TavrelLogSink::emit("TavrelMac:client=%@ video seal failed — %@", route.id.shortID(),
                        std::string(LANSessionCrypto::describe(sealed.error())));
    dropIfCounterWrapped(route.id, sealed.error());
    return;
  }

  const std::uint32_t sequence = desk ? route.deskVideoSequence[desk->desk] : route.videoSequence;
  // The last datagram's completion, error or not, frees the frame's place.
  std::weak_ptr<MediaRoute> weakRoute = route.weak_from_this();
  auto released = [weakRoute](const std::optional<NetError>&) {
    auto held = weakRoute.lock();
    if (!held) return;
    held->queue->post([weakRoute] {
      if (auto again = weakRoute.lock()) again->inFlight.release();
    });
  };
  const auto sent = route.sendFragments(*sealed, desk ? TavrelConstants::udpDeskVideoMarker : TavrelConstants::udpVideoMarker,
                                        sequence, frame.isKeyFrame,
                                        desk ? std::optional<std::uint16_t>(desk->desk) : std::nullopt, released);
  if (!sent) return;  // past what a header can count; logged by the framing
  // A frame the kernel took whole is not in flight. Otherwise its completion reaches this
  // queue only after this task: recording now is in time.
  if (!sent->leftAtOnce) route.inFlight.record(sentAt);
  if (desk) {
    takeSequence(route.deskVideoSequence, desk->desk);
  } else {
    ++route.videoSequence;
  }
}

// --- Desk-scoped messages and backdrop stills

void HostNetworkService::sendDeskScoped(TavrelMessage message, std::uint16_t desk, HostClientID owner) {
  onQueue([message = std::move(message), desk, owner](HostNetworkService& self) mutable {
    PeerSession* record = self.peer(owner);
    auto route = self.mediaRoute(owner);
    if (!record || record->channel.phase() != LANControlChannel::Phase::armed || !route) {
      TavrelLogSink::emit("TavrelMac:client=%@ desk=%u backdrop skipped — LAN not armed or no media route",
                          owner.shortID(), static_cast<unsigned>(desk));
      return;
    }
    route->queue->post([weak = self.weak_from_this(), route, message = std::move(message), desk] {
      auto service = weak.lock();
      if (!service || route->isRetired()) return;
      const Bytes body = TavrelBinaryCodec::encode(msg::DeskScoped::wrap(desk, message));
      auto sealed = route->seal(body);
      if (!sealed) {
        TavrelLogSink::emit("TavrelMac:client=%@ desk=%u backdrop seal failed — %@", route->id.shortID(),
                            static_cast<unsigned>(desk), std::string(LANSessionCrypto::describe(sealed.error())));
        service->dropIfCounterWrapped(route->id, sealed.error());
        return;
      }
      const std::uint32_t sequence = route->deskBackdropSequence[desk];
      if (!route->sendFragments(*sealed, TavrelConstants::udpDeskBackdropMarker, sequence, false, desk)) return;
      takeSequence(route->deskBackdropSequence, desk);
    });
  });
}

void HostNetworkService::sendBackdropStill(msg::BackdropStill still, HostClientID client) {
  onQueue([still = std::move(still), client](HostNetworkService& self) mutable {
    PeerSession* record = self.peer(client);
    if (!record) return;
    if (record->channel.phase() != LANControlChannel::Phase::armed) {
      TavrelLogSink::emit("TavrelMac:client=%@ backdrop gen=%u skipped — LAN not armed", client.shortID(),
                          still.generation);
      return;
    }
    const std::uint32_t generation = still.generation;
    auto route = self.mediaRoute(client);
    if (!route) {
      TavrelLogSink::emit("TavrelMac:client=%@ backdrop gen=%u via sealed TCP fallback (UDP not ready)",
                          client.shortID(), generation);
      self.transmit(TavrelMessage(std::move(still)), client);
      return;
    }
    const std::size_t kilobytes = still.imageData.size() / 1024;
    route->queue->post([weak = self.weak_from_this(), route, still = std::move(still), generation, kilobytes] {
      auto service = weak.lock();
      if (!service || route->isRetired()) return;
      const Bytes body = TavrelBinaryCodec::encode(TavrelMessage(still));
      auto sealed = route->seal(body);
      if (!sealed) {
        TavrelLogSink::emit("TavrelMac:client=%@ backdrop seal failed — %@", route->id.shortID(),
                            std::string(LANSessionCrypto::describe(sealed.error())));
        service->dropIfCounterWrapped(route->id, sealed.error());
        return;
      }
      const auto sent = route->sendFragments(*sealed, TavrelConstants::udpBackdropMarker, route->backdropSequence,
                                             false, std::nullopt);
      if (!sent) return;
      ++route->backdropSequence;
      TavrelLogSink::emit("TavrelMac:client=%@ backdrop gen=%u via UDP fragments=%d bytes=%d KB",
                          route->id.shortID(), generation, sent->datagrams, kilobytes);
    });
  });
}

// --- Audio

void HostNetworkService::sendAudioBundle(AudioBundle bundle, HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  route->queue->post([weak = weak_from_this(), route, bundle = std::move(bundle)]() mutable {
    auto self = weak.lock();
    if (!self || route->isRetired()) return;
    const Bytes body = TavrelBinaryCodec::encode(msg::AudioBundle{std::move(bundle)});
    auto sealed = route->seal(body);
    if (!sealed) {
      TavrelLogSink::emit("TavrelMac:client=%@ audio seal failed — %@", route->id.shortID(),
                          std::string(LANSessionCrypto::describe(sealed.error())));
      self->dropIfCounterWrapped(route->id, sealed.error());
      return;
    }
    const std::size_t sealedBytes = sealed->size();
    // Audio is never fragmented: a lost fragment would cost the whole bundle anyway.
    if (static_cast<std::int64_t>(sealedBytes) + 1 > kDatagramBytes) {
      TavrelLogSink::emit("TavrelMac:client=%@ audio bundle dropped — %d B sealed exceeds one datagram",
                          route->id.shortID(), sealedBytes);
      return;
    }
    route->sendWhole(TavrelConstants::udpAudioMarker, *sealed);
  });
}

}  // namespace tavrel

// Outbound traffic other than video and control messages: desk messages, backdrop stills,
// clipboard text and audio, each on a one-shot unidirectional stream, audio as a datagram when
// it fits.
#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

namespace {

using Kind = TavrelP2PConstants::UniStreamKind;
using Priority = TavrelP2PConstants::StreamPriority;

// The kind byte, then the encoded message; the end of the stream ends the message.
Bytes streamPayload(Kind kind, const TavrelMessage& message, std::size_t reserve = 0) {
  Bytes payload;
  payload.reserve(reserve);
  payload.push_back(static_cast<std::uint8_t>(kind));
  const Bytes body = TavrelBinaryCodec::encode(message);
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

HostP2PTransport::DatagramCapacity askCapacity(const P2PConnection& connection) {
  const auto size = connection.maxDatagramSize();
  return std::optional<std::uint64_t>(size ? std::optional<std::uint64_t>(*size) : std::nullopt);
}

}  // namespace

bool HostP2PTransport::isRetired(const MediaRoute& route) const {
  std::lock_guard lock(routeLock_);
  return route.isRetired;
}

Task<void> HostP2PTransport::sendOneShot(std::shared_ptr<P2PConnection> connection, ByteBuffer payload,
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

void HostP2PTransport::sendDeskScoped(const TavrelMessage& message, std::uint16_t desk, HostClientID owner) {
  auto route = mediaRoute(owner);
  if (!route) return;
  route->queue->post([weak = weak_from_this(), route, message, desk] {
    auto self = weak.lock();
    if (!self || self->isRetired(*route)) return;
    Bytes payload = streamPayload(Kind::deskScoped, TavrelMessage(msg::DeskScoped::wrap(desk, message)));
    spawn(*route->queue, sendOneShot(route->connection, ByteBuffer(std::move(payload)), Priority::backdrop));
  });
}

void HostP2PTransport::sendBackdropStill(const msg::BackdropStill& still, HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  route->queue->post([weak = weak_from_this(), route, still] {
    auto self = weak.lock();
    if (!self || self->isRetired(*route)) return;
    Bytes payload = streamPayload(Kind::backdropStill, TavrelMessage(still));
    spawn(*route->queue, sendOneShot(route->connection, ByteBuffer(std::move(payload)), Priority::backdrop));
  });
}

Task<void> HostP2PTransport::sendClipboardStream(std::shared_ptr<PeerSession> peer,
                                                 std::optional<FirstAnswer<bool>> previous,
                                                 FirstAnswer<bool>::Producer ended, ByteBuffer payload) {
  if (previous) {
    const bool before = co_await *previous;
    (void)before;
  }
  Task<void> sending = sendOneShot(peer->connection, payload, Priority::clipboard);
  co_await std::move(sending);
  peer->pendingSendBytes -= payload.size();
  ended.settle(true);
}

void HostP2PTransport::sendAudioBundle(const AudioBundle& bundle, HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  route->queue->post([weak = weak_from_this(), route, bundle] {
    if (auto self = weak.lock()) self->sendAudioOnRoute(bundle, route);
  });
}

void HostP2PTransport::sendAudioOnRoute(const AudioBundle& bundle, const std::shared_ptr<MediaRoute>& route) {
  requireOn(*route->queue);
  if (isRetired(*route)) return;
  if (!route->datagramCapacity) route->datagramCapacity = askCapacity(*route->connection);
  Bytes payload = streamPayload(Kind::audioBundle, TavrelMessage(msg::AudioBundle{bundle}),
                                static_cast<std::size_t>(std::max<std::int64_t>(bundle.byteCount(), 0)) + 25);
  const std::optional<std::uint64_t> capacity = *route->datagramCapacity;
  if (capacity && payload.size() <= *capacity) {
    if (!route->loggedAudioCarriage) {
      route->loggedAudioCarriage = true;
      TavrelLogSink::emit("TavrelMac:client=%@ audio via QUIC datagram (max=%llu B, bundle=%d B)", route->id.shortID(),
                          *capacity, static_cast<int>(payload.size()));
    }
    auto sent = route->connection->sendDatagram(ByteBuffer::copyOf(payload));
    if (sent || sent.error().kind != P2PErrorKind::datagramTooLarge) return;
    // The path changed under the route (a new path, a smaller MTU): learn the new room, so
    // later bundles pick their way by it, and carry this one on a stream.
    route->datagramCapacity = askCapacity(*route->connection);
    const auto now = *route->datagramCapacity;
    TavrelLogSink::emit("TavrelMac:client=%@ audio datagram too large — room now %@, bundle of %d B by stream",
                        route->id.shortID(), now ? std::to_string(*now) + " B" : std::string("none"),
                        static_cast<int>(payload.size()));
    sendAudioByStream(std::move(payload), route);
    return;
  }
  if (!route->loggedAudioCarriage) {
    route->loggedAudioCarriage = true;
    TavrelLogSink::emit("TavrelMac:client=%@ audio via uni fallback (datagrams %@)", route->id.shortID(),
                        capacity ? "too small for a bundle" : "unsupported by the peer");
  }
  sendAudioByStream(std::move(payload), route);
}

void HostP2PTransport::sendAudioByStream(Bytes payload, const std::shared_ptr<MediaRoute>& route) {
  if (route->inFlightAudioUnis >= TavrelP2PConstants::maxInFlightAudioUnis) {
    if (!route->loggedAudioUniDrop) {
      route->loggedAudioUniDrop = true;
      TavrelLogSink::emit("TavrelMac:client=%@ audio uni fallback full (%d in flight) — dropping bundles",
                          route->id.shortID(), route->inFlightAudioUnis);
    }
    return;
  }
  ++route->inFlightAudioUnis;
  spawn(*route->queue, sendAudioStream(route, ByteBuffer(std::move(payload))));
}

Task<void> HostP2PTransport::sendAudioStream(std::shared_ptr<MediaRoute> route, ByteBuffer payload) {
  Task<void> sending = sendOneShot(route->connection, payload, Priority::audio);
  co_await std::move(sending);
  route->queue->post([route] { route->inFlightAudioUnis = std::max<std::int64_t>(route->inFlightAudioUnis - 1, 0); });
}

}  // namespace tavrel

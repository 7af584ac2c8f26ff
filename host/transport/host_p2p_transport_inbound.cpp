// What a client sends: its control stream, its unidirectional streams and its datagrams.
#include <cstring>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/file_stream_framing.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "host/transport/host_p2p_transport.h"
#include "host/transport/printable_peer_name.h"

namespace tavrel {

namespace {

constexpr std::uint64_t stopCodeRefused = 0;
constexpr std::uint64_t stopCodeBroken = 1;
constexpr std::size_t frameLengthBytes = 4;
constexpr std::size_t digestBytes = 32;

std::uint32_t littleEndian32(const ByteBuffer& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

void HostP2PTransport::startInboundReaders(const std::shared_ptr<PeerSession>& peer) {
  requireOn(*queue_);
  const std::weak_ptr<HostP2PTransport> weak = weak_from_this();
  const HostClientID client = peer->id;
  peer->cameraReorder = VideoUniReorderBuffer::make(TavrelMessageType::cameraFrame, "quolm.tavrel.p2p.camera",
                                                    "client=" + client.shortID() + " camera", *environment_.queues,
                                                    queue_->clock());
  peer->cameraReorder->setFrameHandler([weak, client](VideoFrameData frame) {
    auto self = weak.lock();
    if (!self || !self->callbacks_.onMessage) return;
    self->callbacks_.onMessage(client, TavrelMessage(msg::CameraFrame{std::move(frame)}));
  });
  peer->cameraReorder->setReorderGapHandler([weak, client] {
    auto self = weak.lock();
    if (self && self->callbacks_.onCameraReorderGap) self->callbacks_.onCameraReorderGap(client);
  });
  peer->cameraReorder->setAwaitingKeyframeProvider([weak] {
    auto self = weak.lock();
    return self && self->callbacks_.isCameraAwaitingKeyframe && self->callbacks_.isCameraAwaitingKeyframe();
  });
  spawn(*queue_, readControlStream(weak, peer->controlRecv, client));
  spawn(*queue_, acceptUniStreams(weak, peer));
  spawn(*queue_, readDatagrams(weak, peer));
}

Task<void> HostP2PTransport::readControlStream(std::weak_ptr<HostP2PTransport> weak,
                                               std::shared_ptr<P2PRecvStream> recv, HostClientID client) {
  while (true) {
    auto header = co_await recv->readExact(frameLengthBytes);
    if (!header) break;
    const std::uint32_t length = littleEndian32(*header);
    if (length == 0 || length > static_cast<std::uint64_t>(TavrelConstants::maxTCPFrameBytes)) break;
    auto body = co_await recv->readExact(length);
    if (!body) break;
    auto self = weak.lock();
    if (!self) co_return;
    // Through the queue, behind whatever it holds already: bodies are handled in order.
    self->queue_->post([weak, body = std::move(*body), client] {
      if (auto transport = weak.lock()) transport->handleStreamMessage(body, client);
    });
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->queue_->post([weak, client] {
    if (auto transport = weak.lock()) transport->dropPeer(client, "Control stream ended");
  });
}

void HostP2PTransport::handleStreamMessage(const ByteBuffer& body, HostClientID client) {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end()) return;
  const std::shared_ptr<PeerSession> peer = found->second;
  auto decoded = TavrelBinaryCodec::decode(body);
  if (!decoded) {
    if (decoded.error().kind == TavrelProtocolError::Kind::unsupportedMessageType) {
      TavrelLogSink::emit("TavrelMac:client=%@ ignore unsupported control opcode=0x%02x", client.shortID(),
                          static_cast<unsigned>(body.empty() ? 0 : body[0]));
      return;
    }
    dropPeer(client, "Protocol error");
    return;
  }
  const TavrelMessage& message = *decoded;
  peer->lastInboundAt = queue_->clock().monotonicNow();
  if (message.is<msg::PairingHello>() || message.is<msg::PairingConfirm>()) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p pairing request refused — nearby pairing is Wi‑Fi only",
                        client.shortID());
    dropPeer(client, "Pairing request over Remote");
    return;
  }
  if (message.is<msg::Ping>()) {
    sendOnQueue(TavrelMessage(msg::Pong{}), client);
  } else if (const auto* caps = message.getIf<msg::ClientCaps>()) {
    // The client's own texts: made printable and cut before they are kept or logged.
    peer->peerName = printablePeerName(caps->caps.deviceName, peerNameShownCharacters);
    const auto& claimed = caps->caps.p2pEndpointID;
    const std::string endpoint = claimed ? printablePeerName(claimed->substr(0, 12), 12) : "?";
    TavrelLogSink::emit("TavrelMac:client=%@ p2p caps device=%@ endpoint=%@", client.shortID(), peer->peerName,
                        endpoint);
    publishPeerState();
  } else if (const auto* viewer = message.getIf<msg::ViewerState>()) {
    peer->viewerAnnouncedInactive = !viewer->active;
  }
  deliverInbound(client, message);
}

void HostP2PTransport::deliverInbound(HostClientID client, const TavrelMessage& message) {
  if (callbacks_.onMessage) callbacks_.onMessage(client, message);
}

Task<void> HostP2PTransport::acceptUniStreams(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<PeerSession> peer) {
  while (true) {
    auto stream = co_await peer->connection->acceptUni();
    if (!stream) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    const std::uint64_t sequence = peer->nextInboundUniSequence++;
    if (peer->openInboundUnis >= maxInboundUniStreams) {
      // A client that opens streams faster than they end gets the extra ones refused, so that
      // one peer cannot hold an unbounded number of readers and buffers.
      if (!peer->loggedInboundUniCap) {
        TavrelLogSink::emit("TavrelMac:client=%@ p2p inbound streams at the cap of %d — refusing more",
                            peer->id.shortID(), maxInboundUniStreams);
        peer->loggedInboundUniCap = true;
      }
      (void)(*stream)->stop(stopCodeRefused);
      peer->cameraReorder->resolveSlot(sequence);
      continue;
    }
    ++peer->openInboundUnis;
    spawn(*self->queue_, handleUniStream(weak, std::move(*stream), sequence, peer));
  }
}

Task<void> HostP2PTransport::handleUniStream(std::weak_ptr<HostP2PTransport> weak,
                                             std::shared_ptr<P2PRecvStream> stream, std::uint64_t sequence,
                                             std::shared_ptr<PeerSession> peer) {
  struct Slot {
    std::shared_ptr<PeerSession> peer;
    ~Slot() { --peer->openInboundUnis; }
  } slot{peer};
  const auto& reorder = peer->cameraReorder;
  if (weak.expired()) co_return;
  auto kindByte = co_await stream->readExact(1);
  if (!kindByte) {
    (void)stream->stop(stopCodeRefused);
    reorder->resolveSlot(sequence);
    co_return;
  }
  using Kind = TavrelP2PConstants::UniStreamKind;
  const auto kind = TavrelP2PConstants::uniStreamKind((*kindByte)[0]);
  if (kind == Kind::micBundle) {
    reorder->resolveSlot(sequence);
    auto body = co_await stream->readToEnd(maxMicBundleBytes);
    if (!body) {
      (void)stream->stop(stopCodeBroken);
      co_return;
    }
    auto decoded = TavrelBinaryCodec::decode(*body);
    if (!decoded || !decoded->is<msg::MicBundle>()) {
      (void)stream->stop(stopCodeBroken);
      co_return;
    }
    auto self = weak.lock();
    if (self) self->deliverInbound(peer->id, *decoded);
    co_return;
  }
  if (kind == Kind::cameraFrame) {
    auto body = co_await stream->readToEnd(maxCameraFrameBytes);
    if (!body) {
      (void)stream->stop(stopCodeBroken);
      reorder->resolveSlot(sequence);
      co_return;
    }
    reorder->handleFrameBody(std::move(*body), sequence);
    co_return;
  }
  if (kind == Kind::fileBody) {
    reorder->resolveSlot(sequence);
    const bool received = co_await receiveFileBody(weak, stream, peer->id);
    if (!received) (void)stream->stop(stopCodeBroken);
    co_return;
  }
  // Video, desk, backdrop, clipboard and audio streams go only from the host to a client.
  (void)stream->stop(stopCodeRefused);
  reorder->resolveSlot(sequence);
}

Task<bool> HostP2PTransport::receiveFileBody(std::weak_ptr<HostP2PTransport> weak,
                                             std::shared_ptr<P2PRecvStream> stream, HostClientID client) {
  auto header = co_await stream->readExact(16);
  if (!header) co_return false;
  const auto transferID = FileStreamFraming::parseTransferID(*header);
  if (!transferID) co_return false;
  const auto deliver = [&weak, client](TavrelMessage message) {
    if (auto self = weak.lock()) self->deliverInbound(client, message);
  };
  std::uint64_t offset = 0;
  while (true) {
    auto tagByte = co_await stream->readExact(1);
    if (!tagByte) break;
    const auto tag = FileStreamFraming::parseTag(*tagByte);
    if (!tag) break;
    if (*tag == FileStreamFraming::Tag::chunk) {
      auto lengthBytes = co_await stream->readExact(frameLengthBytes);
      if (!lengthBytes) break;
      const auto length = FileStreamFraming::parseChunkLength(*lengthBytes, TavrelConstants::fileChunkBytesP2P);
      if (!length) break;
      auto chunk = co_await stream->readExact(*length);
      if (!chunk) break;
      deliver(TavrelMessage(msg::FileChunk{*transferID, offset, chunk->toBytes()}));
      offset += *length;
      continue;
    }
    if (*tag == FileStreamFraming::Tag::end) {
      auto digest = co_await stream->readExact(digestBytes);
      if (!digest) break;
      deliver(TavrelMessage(msg::FileEnd{*transferID, digest->toBytes()}));
      co_return true;
    }
    deliver(TavrelMessage(msg::FileEnd{*transferID, Bytes{}}));
    co_return true;
  }
  // Broken off without its end frame: an empty digest tells the receiver the file is incomplete.
  deliver(TavrelMessage(msg::FileEnd{*transferID, Bytes{}}));
  co_return false;
}

Task<void> HostP2PTransport::readDatagrams(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<PeerSession> peer) {
  while (true) {
    auto datagram = co_await peer->connection->readDatagram();
    if (!datagram) co_return;
    if (datagram->empty() ||
        (*datagram)[0] != static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::micBundle)) {
      continue;
    }
    auto decoded = TavrelBinaryCodec::decode(datagram->slice(1));
    if (!decoded || !decoded->is<msg::MicBundle>()) continue;
    auto self = weak.lock();
    if (!self) co_return;
    self->deliverInbound(peer->id, *decoded);
  }
}

}  // namespace tavrel

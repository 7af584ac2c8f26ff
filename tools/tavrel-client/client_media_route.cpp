#include "tools/tavrel-client/client_media_route.h"

#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_video_framing.h"

namespace tavrel {

std::expected<std::shared_ptr<ClientMediaRoute>, NetError> ClientMediaRoute::make(
    SocketFactory& sockets, Executor& events, std::shared_ptr<LANSessionCrypto> crypto, std::string hostAddress,
    std::string bindHost) {
  UdpParameters parameters;
  // A key frame arrives as a burst of a hundred datagrams or more.
  parameters.receiveBufferBytes = 4 * 1024 * 1024;
  auto socket = sockets.udpBind(NetEndpoint{std::move(bindHost), 0}, parameters);
  if (!socket) return std::unexpected(socket.error());
  return std::shared_ptr<ClientMediaRoute>(
      new ClientMediaRoute(std::move(*socket), events, std::move(crypto), std::move(hostAddress)));
}

ClientMediaRoute::ClientMediaRoute(std::shared_ptr<UdpConnection> socket, Executor& events,
                                   std::shared_ptr<LANSessionCrypto> crypto, std::string hostAddress)
    : socket_(std::move(socket)), events_(events), crypto_(std::move(crypto)), hostAddress_(std::move(hostAddress)) {}

ClientMediaRoute::~ClientMediaRoute() { socket_->cancel(); }

void ClientMediaRoute::start() {
  socket_->start(events_);
  receiveNext();
}

void ClientMediaRoute::cancel() { socket_->cancel(); }

std::uint16_t ClientMediaRoute::port() const { return socket_->localEndpoint().port; }

void ClientMediaRoute::setCrypto(std::shared_ptr<LANSessionCrypto> crypto) {
  crypto_ = std::move(crypto);
  assemblers_.clear();
}

void ClientMediaRoute::receiveNext() {
  // A burst (a frame's datagrams) comes in one hop, read where the socket holds it.
  socket_->receiveBatch([weak = weak_from_this()](std::span<const UdpConnection::Received> datagrams,
                                                  const std::optional<NetError>& error) {
    auto self = weak.lock();
    if (!self || error) return;
    for (const auto& datagram : datagrams) self->handle(datagram.bytes, *datagram.from);
    self->receiveNext();
  });
}

void ClientMediaRoute::handle(ByteView datagram, const NetEndpoint& from) {
  // The open byte may come from a new host socket (after the port is announced again);
  // media only from the socket that opened last.
  const bool isOpen = datagram.size() == 1 && datagram[0] == TavrelConstants::udpOpenMarker;
  const bool fromHost = isOpen ? from.host == hostAddress_ : hostMedia_ && from == *hostMedia_;
  if (!fromHost || datagram.empty()) {
    ++counters_.ignored;
    return;
  }
  ++counters_.datagrams;
  if (callbacks_.onDatagram) callbacks_.onDatagram(ByteBuffer::copyOf(datagram));
  const std::uint8_t marker = datagram[0];
  switch (marker) {
    case TavrelConstants::udpOpenMarker:
      if (!isOpen) {
        ++counters_.ignored;
        break;
      }
      // A new host socket (the port was announced again): later datagrams come from it.
      hostMedia_ = from;
      assemblers_.clear();
      if (callbacks_.onHostOpened) callbacks_.onHostOpened(from);
      break;
    case TavrelConstants::udpVideoMarker:
    case TavrelConstants::udpBackdropMarker:
      handleFragment(datagram, marker, false);
      break;
    case TavrelConstants::udpDeskVideoMarker:
    case TavrelConstants::udpDeskBackdropMarker:
      handleFragment(datagram, marker, true);
      break;
    case TavrelConstants::udpAudioMarker: {
      Received received;
      received.marker = marker;
      deliver(datagram.subspan(1), std::move(received));
      break;
    }
    default:
      ++counters_.ignored;
      break;
  }
}

void ClientMediaRoute::handleFragment(ByteView datagram, std::uint8_t marker, bool withDesk) {
  auto fragment = UDPVideoFraming::readHeader(datagram, marker, withDesk);
  if (!fragment) {
    ++counters_.ignored;
    return;
  }
  auto& assembler = assemblers_[{marker, fragment->desk}];
  auto frame = assembler.add(*fragment, events_.clock().monotonicNow());
  if (!frame) return;
  Received received;
  received.marker = marker;
  if (withDesk) received.desk = fragment->desk;
  received.frameSequence = frame->frameSequence;
  received.isKeyFrame = frame->isKeyFrame;
  received.datagrams = fragment->totalFragments;
  deliverJoined(std::move(frame->bytes), std::move(received));
}

void ClientMediaRoute::deliverJoined(JoinedMessage sealed, Received received) {
  if (sealed.size() < LANSessionCrypto::sealOverhead) {
    ++counters_.openFailures;
    return;
  }
  const std::size_t plainBytes = sealed.size() - LANSessionCrypto::sealOverhead;
  const std::span<std::uint8_t> plain = sealed.writable().subspan(LANSessionCrypto::gcmNonceLength, plainBytes);
  if (!crypto_->openInto(LANSessionCrypto::Direction::udpS2C, sealed.view(), plain)) {
    ++counters_.openFailures;
    return;
  }
  auto decoded = TavrelBinaryCodec::decode(std::move(sealed).finish().slice(LANSessionCrypto::gcmNonceLength, plainBytes));
  if (!decoded) {
    ++counters_.decodeFailures;
    return;
  }
  received.message = std::move(*decoded);
  if (callbacks_.onMessage) callbacks_.onMessage(received);
}

void ClientMediaRoute::deliver(ByteView sealed, Received received) {
  auto plain = crypto_->openUDPS2C(sealed);
  if (!plain) {
    ++counters_.openFailures;
    return;
  }
  auto decoded = TavrelBinaryCodec::decode(ByteBuffer(std::move(*plain)));
  if (!decoded) {
    ++counters_.decodeFailures;
    return;
  }
  received.message = std::move(*decoded);
  if (callbacks_.onMessage) callbacks_.onMessage(received);
}

bool ClientMediaRoute::sendMicBundle(const AudioBundle& bundle) {
  if (!hostMedia_) return false;
  const Bytes body = TavrelBinaryCodec::encode(msg::MicBundle{bundle});
  Bytes datagram(1 + body.size() + LANSessionCrypto::sealOverhead);
  datagram[0] = TavrelConstants::udpMicMarker;
  if (!crypto_->sealInto(LANSessionCrypto::Direction::udpC2S, body, std::span(datagram).subspan(1))) return false;
  return sendRaw(ByteBuffer(std::move(datagram)));
}

bool ClientMediaRoute::sendCameraFrame(const VideoFrameData& frame) {
  if (!hostMedia_) return false;
  const Bytes body = TavrelBinaryCodec::encodeVideoFrame(frame, std::nullopt, TavrelMessageType::cameraFrame);
  auto sealed = crypto_->sealUDPC2S(body);
  if (!sealed) return false;
  auto datagrams = UDPVideoFraming::fragment(*sealed, frame.isKeyFrame, cameraSequence_,
                                             TavrelConstants::udpCameraMarker, std::nullopt,
                                             TavrelConstants::udpFragmentPayloadCapacity);
  if (!datagrams) return false;
  ++cameraSequence_;
  for (auto& datagram : *datagrams) socket_->sendTo(*hostMedia_, std::move(datagram));
  return true;
}

bool ClientMediaRoute::sendRaw(ByteBuffer datagram) {
  if (!hostMedia_) return false;
  socket_->sendTo(*hostMedia_, std::move(datagram));
  return true;
}

}  // namespace tavrel

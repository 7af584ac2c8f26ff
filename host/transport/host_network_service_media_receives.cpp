// What a client sends over its UDP media route: microphone bundles (one sealed datagram each)
// and camera frames (sealed, then cut into fragments). Every failure here is silent: a
// datagram on an open UDP port is anybody's to forge, and a line per forgery would let anyone
// fill the log.
#include <utility>

#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/udp_video_framing.h"
#include "host/transport/host_network_service.h"

namespace tavrel {

void HostNetworkService::receiveMediaDatagrams(const std::shared_ptr<UdpConnection>& connection,
                                               HostClientID client) {
  // Held weakly: a handler stored in the connection must not keep it alive.
  // The socket is connected to the client's address, and a connected socket delivers only
  // its peer's datagrams (checked on the kernel's binary address), so nothing else can feed
  // the route and no address is compared here.
  connection->receive([weak = weak_from_this(), weakConnection = std::weak_ptr<UdpConnection>(connection), client](
                          ByteBuffer datagram, const NetEndpoint&, const std::optional<NetError>& error) {
    auto self = weak.lock();
    auto held = weakConnection.lock();
    if (!self || !held || error) return;
    self->handleMediaDatagram(datagram, client);
    self->receiveMediaDatagrams(held, client);
  });
}

void HostNetworkService::handleMediaDatagram(const ByteBuffer& datagram, HostClientID client) {
  if (datagram.size() < 2) return;
  switch (datagram[0]) {
    case TavrelConstants::udpCameraMarker:
      handleCameraFragment(datagram, client);
      break;
    case TavrelConstants::udpMicMarker:
      handleMicDatagram(datagram.slice(1), client);
      break;
    default:
      break;
  }
}

void HostNetworkService::handleMicDatagram(const ByteBuffer& sealed, HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  // Opening also checks the replay window.
  auto plain = route->crypto->openUDPC2S(sealed.view());
  if (!plain) return;
  auto decoded = TavrelBinaryCodec::decode(ByteBuffer(std::move(*plain)));
  if (!decoded) return;
  const auto* mic = decoded->getIf<msg::MicBundle>();
  if (mic && callbacks_.onMicBundle) callbacks_.onMicBundle(client, mic->bundle);
}

void HostNetworkService::handleCameraFragment(const ByteBuffer& datagram, HostClientID client) {
  auto route = mediaRoute(client);
  if (!route) return;
  auto fragment = UDPVideoFraming::parseHeader(datagram, TavrelConstants::udpCameraMarker);
  if (!fragment) return;
  auto joined = route->camera.add(*fragment, now());
  if (!joined) return;
  auto plain = route->crypto->openUDPC2S(*joined);
  if (!plain) return;
  auto decoded = TavrelBinaryCodec::decode(ByteBuffer(std::move(*plain)));
  if (!decoded) return;
  const auto* camera = decoded->getIf<msg::CameraFrame>();
  if (!camera) return;
  // A frame that completes late is still delivered, but does not move the newest back.
  route->camera.noteDelivered(fragment->frameSequence);
  if (callbacks_.onCameraFrame) callbacks_.onCameraFrame(client, camera->frame);
}

}  // namespace tavrel

// The client's UDP media route: opening the UDP connection to the port the client announced,
// publishing the route once the session is armed, clearing it, and the connection's path
// reports.
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"
#include "host/transport/host_network_service.h"

namespace tavrel {
namespace {

UdpParameters mediaUdpParameters() {
  UdpParameters parameters = udpParameters(TavrelNetworkParameters::udp());
  parameters.sendBufferBytes = HostNetworkService::mediaSendBufferBytes;
  return parameters;
}

std::string unsatisfiedReason(UdpConnection::PathProblem problem) {
  switch (problem) {
    case UdpConnection::PathProblem::notAvailable:
      return "no usable network path";
    case UdpConnection::PathProblem::none:
    case UdpConnection::PathProblem::other:
      break;
  }
  return "the network path is unavailable";
}

}  // namespace

std::shared_ptr<MediaRoute> HostNetworkService::mediaRoute(HostClientID client) const {
  return mediaRoutes_.find(client);
}

std::shared_ptr<const MediaRouteTable<MediaRoute>::Slot> HostNetworkService::mediaRouteSlot(
    HostClientID client) const {
  return mediaRoutes_.slot(client);
}

void HostNetworkService::openUDPRoute(HostClientID client, std::uint16_t port) {
  requireOn(*queue_);
  PeerSession* record = peer(client);
  if (!record) return;
  const std::optional<NetEndpoint> controlRemote = record->control->remoteEndpoint();
  if (!controlRemote || controlRemote->host.empty()) {
    dropPeer(client, "Could not resolve client host for UDP video.");
    return;
  }
  // Nothing can be sent to port 0.
  if (port == 0) {
    dropPeer(client, "Invalid UDP port from client: " + std::to_string(port));
    return;
  }
  clearMediaRoute(client);
  if (record->udpConnection) {
    record->udpConnection->cancel();
    record->udpConnection.reset();
  }

  auto made = env_.sockets->udpConnect(NetEndpoint{controlRemote->host, port}, mediaUdpParameters());
  if (!made) {
    dropPeer(client, "Could not open UDP route: " + made.error().description());
    return;
  }
  std::shared_ptr<UdpConnection> udp = std::move(*made);
  const std::string shortID = client.shortID();
  emitMessageLine(client, "TavrelMac:client=%@ UDP send buffer granted=%d B (asked %d B)", shortID,
                      udp->grantedSendBufferBytes(), mediaSendBufferBytes);
  udp->setStateHandler([shortID](UdpConnection::State state, const std::optional<NetError>& error) {
    if (state != UdpConnection::State::failed) return;
    TavrelLogSink::emit("TavrelMac:client=%@ UDP send path failed: %@", shortID,
                        error ? error->description() : std::string("unknown error"));
  });
  udp->setPathHandler([weak = weak_from_this(), client](const UdpConnection::PathUpdate& update) {
    if (auto self = weak.lock()) self->mediaPathChanged(client, update);
  });
  udp->start(*queue_);
  udp->send(ByteBuffer(Bytes{TavrelConstants::udpOpenMarker}));
  receiveMediaDatagrams(udp, client);
  record->udpConnection = udp;

  publishMediaRoute(client);
  emitMessageLine(client, "TavrelMac:client=%@ UDP route ready port=%u", shortID, static_cast<unsigned>(port));
  if (callbacks_.onUDPVideoRouteReady) callbacks_.onUDPVideoRouteReady(client);
}

void HostNetworkService::publishMediaRoute(HostClientID client) {
  requireOn(*queue_);
  PeerSession* record = peer(client);
  if (!record || record->channel.phase() != LANControlChannel::Phase::armed || !record->udpConnection) {
    clearMediaRoute(client);
    return;
  }
  auto route = std::make_shared<MediaRoute>(client, record->udpConnection, record->channel.keys(), *env_.queues);
  mediaRoutes_.publish(client, std::move(route));
  emitMessageLine(client, "TavrelMac:client=%@ media route published", client.shortID());
}

void HostNetworkService::clearMediaRoute(HostClientID client) {
  retireMediaRoute(client, mediaRoutes_.clear(client));
}

void HostNetworkService::retireMediaRoute(HostClientID client, const std::shared_ptr<MediaRoute>& route) {
  if (!route) return;
  route->retire();
  // Queued sends may keep the route a while: what the camera held goes now (network queue).
  route->camera.clear();
  emitMessageLine(client, "TavrelMac:client=%@ media route cleared", client.shortID());
}

void HostNetworkService::mediaPathChanged(HostClientID client, const UdpConnection::PathUpdate& update) {
  std::optional<std::string> reason;
  if (update.status == UdpConnection::PathStatus::unusable) {
    reason = unsatisfiedReason(update.problem);
    TavrelLogSink::emit("TavrelMac:client=%@ UDP media path unsatisfied — %@", client.shortID(), *reason);
  } else {
    TavrelLogSink::emit("TavrelMac:client=%@ UDP media path usable again", client.shortID());
  }
  // Completions of frames sent into a broken path may never come; the cap starts afresh.
  if (auto route = mediaRoute(client)) {
    route->queue->post([weakRoute = std::weak_ptr<MediaRoute>(route)] {
      if (auto held = weakRoute.lock()) held->inFlight.reset();
    });
  }
  if (callbacks_.onMediaPathBlocked) callbacks_.onMediaPathBlocked(client, reason);
}

}  // namespace tavrel

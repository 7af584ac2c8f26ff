#include "host/transport/p2p_transport_adapter.h"

#include <algorithm>
#include <limits>

namespace tavrel {

namespace {

// Reads the client's route from its slot on each frame: no lookup and no transport-wide
// lock. The slot holds no transport, and it is emptied when the transport goes, so a
// pipeline's closures keep nothing past the host's teardown.
class P2PClientMediaRoute final : public ClientMediaRoutePort {
 public:
  using Slot = MediaRouteTable<P2PMediaRoute>::Slot;
  explicit P2PClientMediaRoute(std::shared_ptr<const Slot> slot) : slot_(std::move(slot)) {}
  void sendVideo(const VideoFrameData& frame) override {
    if (auto route = slot_->route()) route->sendVideo(frame);
  }
  std::optional<int> wireVideoDepth() override {
    auto route = slot_->route();
    if (!route) return std::nullopt;
    return static_cast<int>(std::min<std::int64_t>(route->videoUniDepth(), std::numeric_limits<int>::max()));
  }

 private:
  const std::shared_ptr<const Slot> slot_;
};

}  // namespace

std::shared_ptr<P2PTransportAdapter> P2PTransportAdapter::make(HostP2PTransport::Environment environment) {
  return std::make_shared<P2PTransportAdapter>(HostP2PTransport::make(std::move(environment)));
}

void P2PTransportAdapter::setCallbacks(Callbacks c) {
  HostP2PTransport::Callbacks callbacks;
  callbacks.onMessage = std::move(c.onMessage);
  callbacks.onStateChange = std::move(c.onStateChange);
  callbacks.onClientAdded = std::move(c.onClientAdded);
  callbacks.onClientRemoved = std::move(c.onClientRemoved);
  callbacks.allocateClientID = std::move(c.allocateClientID);
  callbacks.releaseClientID = std::move(c.releaseClientID);
  callbacks.onTicketUpdated = std::move(c.onTicketUpdated);
  callbacks.onHomeRelaysChanged = std::move(c.onHomeRelaysChanged);
  if (c.onRelayReachChanged) {
    callbacks.onRelayReachChanged = [next = std::move(c.onRelayReachChanged)](HostP2PTransport::RelayReach reach) {
      next(convert(reach));
    };
  }
  callbacks.onCameraReorderGap = std::move(c.onCameraReorderGap);
  callbacks.isCameraAwaitingKeyframe = std::move(c.isCameraAwaitingKeyframe);
  callbacks.onLinkStats = std::move(c.onLinkStats);
  if (c.onPathKindChanged) {
    callbacks.onPathKindChanged = [next = std::move(c.onPathKindChanged)](
                                      HostClientID id, const HostP2PTransport::RemotePathKind& kind) {
      next(id, convert(kind));
    };
  }
  if (c.onSessionSummary) {
    callbacks.onSessionSummary = [next = std::move(c.onSessionSummary)](
                                     HostClientID id, const HostP2PTransport::RemoteSessionSummary& summary) {
      next(id, convert(summary));
    };
  }
  callbacks.onVideoFrameSkipped = std::move(c.onVideoFrameSkipped);
  callbacks.onKeyframeResolved = std::move(c.onKeyframeResolved);
  transport_->setCallbacks(std::move(callbacks));
}

std::shared_ptr<ClientMediaRoutePort> P2PTransportAdapter::clientMediaRoute(HostClientID client) {
  return std::make_shared<P2PClientMediaRoute>(transport_->mediaRouteSlot(client));
}

std::optional<std::string> P2PTransportAdapter::localEndpointID() {
  return transport_->queue().sync([this] { return transport_->localEndpointID(); });
}

std::optional<SessionP2PTransport::HolepunchTally> P2PTransportAdapter::holepunchTally() {
  const auto tally = transport_->queue().sync([this] { return transport_->holepunchTally(); });
  if (!tally) return std::nullopt;
  return HolepunchTally{tally->direct, tally->opened};
}

std::optional<std::string> P2PTransportAdapter::remoteEndpointID(HostClientID client) {
  return transport_->queue().sync([this, client] { return transport_->remoteEndpointID(client); });
}

SessionP2PTransport::RemotePathKind P2PTransportAdapter::convert(const HostP2PTransport::RemotePathKind& kind) {
  return RemotePathKind{kind.isRelay, kind.scope, kind.family};
}

SessionP2PTransport::RemoteSessionSummary P2PTransportAdapter::convert(
    const HostP2PTransport::RemoteSessionSummary& summary) {
  // Path switches are counted once a second at most: an int holds centuries of them.
  const auto switches = std::min<std::int64_t>(summary.pathSwitches, std::numeric_limits<int>::max());
  return RemoteSessionSummary{summary.everDirect,    summary.scope,        summary.family,
                              summary.timeToDirect,  summary.directSeconds, summary.relaySeconds,
                              static_cast<int>(switches)};
}

SessionP2PTransport::RelayReach P2PTransportAdapter::convert(HostP2PTransport::RelayReach reach) {
  switch (reach) {
    case HostP2PTransport::RelayReach::waiting: return RelayReach::waiting;
    case HostP2PTransport::RelayReach::reached: return RelayReach::reached;
    case HostP2PTransport::RelayReach::unreachable: return RelayReach::unreachable;
    case HostP2PTransport::RelayReach::refused: return RelayReach::refused;
  }
  return RelayReach::waiting;
}

}  // namespace tavrel

#include "host/transport/lan_transport_adapter.h"

namespace tavrel {

namespace {

// Reads the client's route from its slot on each frame: no lookup and no service-wide lock.
// Holds the service weakly: a pipeline's closures must not keep it past the host's teardown.
// The pipeline's wire-depth gate is for peer-to-peer streams: a LAN client reports none.
class LANClientMediaRoute final : public ClientMediaRoutePort {
 public:
  using Slot = MediaRouteTable<MediaRoute>::Slot;
  LANClientMediaRoute(std::weak_ptr<HostNetworkService> service, std::shared_ptr<const Slot> slot)
      : service_(std::move(service)), slot_(std::move(slot)) {}
  void sendVideo(const VideoFrameData& frame) override {
    auto route = slot_->route();
    if (!route) return;
    if (auto service = service_.lock()) service->sendVideo(frame, std::move(route));
  }
  std::optional<int> wireVideoDepth() override { return std::nullopt; }

 private:
  const std::weak_ptr<HostNetworkService> service_;
  const std::shared_ptr<const Slot> slot_;
};

}  // namespace

std::shared_ptr<ClientMediaRoutePort> LANTransportAdapter::clientMediaRoute(HostClientID client) {
  return std::make_shared<LANClientMediaRoute>(service_, service_->mediaRouteSlot(client));
}

std::shared_ptr<LANTransportAdapter> LANTransportAdapter::make(HostNetworkService::Environment environment) {
  std::shared_ptr<LANTransportAdapter> adapter(new LANTransportAdapter());
  adapter->localMacName_ = environment.localMacName ? environment.localMacName : [] { return ::tavrel::localMacName(); };
  // The transport may read the name on its queue while the session changes it.
  std::weak_ptr<LANTransportAdapter> weak = adapter;
  environment.customHostDisplayName = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->advertisedName() : std::nullopt;
  };
  adapter->service_ = HostNetworkService::make(std::move(environment));
  return adapter;
}

void LANTransportAdapter::setAdvertisedName(std::string name) {
  std::lock_guard lock(nameLock_);
  advertisedName_ = std::move(name);
}

std::optional<std::string> LANTransportAdapter::advertisedName() const {
  std::lock_guard lock(nameLock_);
  return advertisedName_;
}

FirstAnswer<std::optional<SessionLANTransport::FileLaneTicket>> LANTransportAdapter::grantFileLane(
    HostClientID client) {
  FirstAnswer<std::optional<FileLaneTicket>> answer(std::nullopt);
  service_->grantFileLane(client).onSettled(
      service_->networkQueue(),
      [reply = answer.producer()](std::optional<HostNetworkService::FileLaneTicket> ticket) {
        if (!ticket) {
          reply.settle(std::nullopt);
          return;
        }
        reply.settle(FileLaneTicket{ticket->port, Bytes(ticket->token.begin(), ticket->token.end())});
      });
  return answer;
}

void LANTransportAdapter::setCallbacks(Callbacks c) {
  HostNetworkService::Callbacks callbacks;
  callbacks.onMessage = std::move(c.onMessage);
  callbacks.onFileLaneMessage = std::move(c.onFileLaneMessage);
  callbacks.onFileLaneChunk = std::move(c.onFileLaneChunk);
  callbacks.onStateChange = std::move(c.onStateChange);
  callbacks.onClientAdded = std::move(c.onClientAdded);
  callbacks.onControlReady = std::move(c.onControlReady);
  callbacks.onVideoFrameSkipped = std::move(c.onVideoFrameSkipped);
  callbacks.onClientRemoved = std::move(c.onClientRemoved);
  callbacks.allocateClientID = std::move(c.allocateClientID);
  callbacks.onUDPVideoRouteReady = std::move(c.onUDPVideoRouteReady);
  callbacks.onMediaPathBlocked = std::move(c.onMediaPathBlocked);
  callbacks.onMicBundle = std::move(c.onMicBundle);
  callbacks.onCameraFrame = std::move(c.onCameraFrame);
  callbacks.onFileLaneClosed = std::move(c.onFileLaneClosed);
  service_->setCallbacks(std::move(callbacks));
}

}  // namespace tavrel

// The client's UDP media route.
#include "core/logging/tavrel_log_sink.h"
#include "host/transport/host_network_service.h"

namespace tavrel {

void HostNetworkService::openUDPRoute(HostClientID client, std::uint16_t port) {
  TavrelLogSink::emit("TavrelMac:client=%@ udpPort=%d noted; media route not open", client.shortID(), port);
}

void HostNetworkService::publishMediaRoute(HostClientID) {}

void HostNetworkService::clearMediaRoute(HostClientID) {}

}  // namespace tavrel

// File lanes: one-time grants, the second listener and the lanes themselves.
#include "host/transport/host_network_service.h"

namespace tavrel {

void HostNetworkService::failFileLane(HostClientID, const std::string&) {}

void HostNetworkService::stopFileLanes() {}

}  // namespace tavrel

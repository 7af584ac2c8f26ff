// The Fill the Screen session's and the virtual-display pool's events, handed to the capture
// management that serves them.

#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

void ClientSessionHandlers::fitScreenDisplaced(HostClientID client, const std::string& byDevice) {
  if (auto s = session()) s->captureManagement().fitScreenDisplaced(client, byDevice);
}

void ClientSessionHandlers::fitScreenEnded(HostClientID owner, std::optional<std::uint32_t> previousPin,
                                    std::optional<std::string> reason, std::uint32_t endedDisplay) {
  if (auto s = session()) s->captureManagement().fitScreenEnded(owner, previousPin, reason, endedDisplay);
}

void ClientSessionHandlers::refreshSpareDisplayRows() {
  if (auto s = session()) s->captureManagement().refreshSpareDisplayRows();
}

}  // namespace tavrel

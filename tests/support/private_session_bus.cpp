#include "tests/support/private_session_bus.h"

#include "tests/support/private_bus_daemon.h"

namespace tavrel::testing {

std::expected<PrivateSessionBus, std::string> PrivateSessionBus::start(const std::filesystem::path& folder) {
  auto daemon = startPrivateBusDaemon(folder, "session",
                                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                      "    <allow eavesdrop=\"true\"/>\n"
                                      "    <allow own=\"*\"/>\n");
  if (!daemon) return std::unexpected(daemon.error());
  return PrivateSessionBus(std::move(daemon->process), std::move(daemon->address));
}

}  // namespace tavrel::testing

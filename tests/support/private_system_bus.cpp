#include "tests/support/private_system_bus.h"

#include "tests/support/private_bus_daemon.h"

namespace tavrel::testing {

std::expected<PrivateSystemBus, std::string> PrivateSystemBus::start(const std::filesystem::path& folder) {
  auto daemon = startPrivateBusDaemon(folder, "system",
                                      "    <allow user=\"*\"/>\n"
                                      "    <allow own=\"*\"/>\n"
                                      "    <allow send_destination=\"*\"/>\n"
                                      "    <allow receive_sender=\"*\"/>\n");
  if (!daemon) return std::unexpected(daemon.error());
  return PrivateSystemBus(std::move(daemon->process), std::move(daemon->address));
}

}  // namespace tavrel::testing

#include "tests/support/private_system_bus.h"

#include <fstream>
#include <string>

namespace tavrel::testing {

std::expected<PrivateSystemBus, std::string> PrivateSystemBus::start(const std::filesystem::path& folder) {
  if (!programPath("dbus-daemon")) return std::unexpected("dbus-daemon is not installed (package dbus)");
  const auto socket = folder / "system_bus_socket";
  const auto config = folder / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  // The daemon prints its address once it accepts connections: that line is the sign to go on.
  auto ready = startAndAwaitReadyLine({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                       "--nosyslog", "--print-address"},
                                      10.0);
  if (!ready) return std::unexpected("dbus-daemon did not start listening");
  return PrivateSystemBus(std::move(ready->process), "unix:path=" + socket.string());
}

}  // namespace tavrel::testing

#include "tests/support/private_bus_daemon.h"

#include <fstream>

namespace tavrel::testing {

std::expected<PrivateBusDaemon, std::string> startPrivateBusDaemon(const std::filesystem::path& folder,
                                                                   std::string_view type, std::string_view policy) {
  if (!programPath("dbus-daemon")) return std::unexpected("dbus-daemon is not installed (package dbus)");
  const auto socket = folder / (std::string(type) + "_bus_socket");
  const auto config = folder / (std::string(type) + "-bus.conf");
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" << type << R"(</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
)" << policy << R"(  </policy>
</busconfig>
)";
  // The daemon prints its address once it accepts connections: that line is the sign to go on.
  auto ready = startAndAwaitReadyLine({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                       "--nosyslog", "--print-address"},
                                      10.0);
  if (!ready) return std::unexpected("dbus-daemon did not start listening");
  return PrivateBusDaemon{std::move(ready->process), "unix:path=" + socket.string()};
}

}  // namespace tavrel::testing

#include "tests/support/private_system_bus.h"

#include <chrono>
#include <fstream>
#include <thread>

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
  auto process = ChildProcess::start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                      "--nosyslog"});
  if (!process) return std::unexpected("dbus-daemon could not be started");
  // The socket appears once the daemon listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socket)) {
    if (!process->running()) return std::unexpected("dbus-daemon stopped at once");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("dbus-daemon did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return PrivateSystemBus(std::move(*process), "unix:path=" + socket.string());
}

}  // namespace tavrel::testing

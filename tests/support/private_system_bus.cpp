#include "tests/support/private_system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected("no pipe for dbus-daemon's address");
  auto process = ChildProcess::startWithOutput({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                                "--nopidfile", "--nosyslog", "--print-address"},
                                               ready[1]);
  ::close(ready[1]);
  if (!process) {
    ::close(ready[0]);
    return std::unexpected("dbus-daemon could not be started");
  }
  std::string printed;
  pollfd watch{ready[0], POLLIN, 0};
  while (printed.find('\n') == std::string::npos && ::poll(&watch, 1, 10'000) == 1) {
    char chunk[256];
    const ssize_t got = ::read(ready[0], chunk, sizeof chunk);
    if (got <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(ready[0]);
  if (printed.find('\n') == std::string::npos) return std::unexpected("dbus-daemon did not start listening");
  return PrivateSystemBus(std::move(*process), "unix:path=" + socket.string());
}

}  // namespace tavrel::testing

#include "tests/support/private_portal.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/pump.h"

namespace tavrel::testing {

namespace {

constexpr const char* kPortalFrontEnd = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kTestBackendName = "org.freedesktop.impl.portal.desktop.tavreltest";
constexpr double kPortalStartSeconds = 20.0;

std::chrono::steady_clock::duration portalSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

std::string portalFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the front end answers with a ScreenCast interface of ours behind it.
bool portalAnswers(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  std::uint32_t types = 0;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  // Never started by the bus: that one would not have the test's back end.
  const bool answered =
      sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
      sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.DBus.Properties", "Get") >= 0 &&
      sd_bus_message_set_auto_start(call, 0) >= 0 &&
      sd_bus_message_append(call, "ss", "org.freedesktop.portal.ScreenCast", "AvailableSourceTypes") >= 0 &&
      sd_bus_call(bus, call, 0, nullptr, &reply) >= 0 && sd_bus_message_read(reply, "v", "u", &types) >= 0 &&
      types != 0;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return answered;
}

}  // namespace

std::expected<PrivatePortal, std::string> PrivatePortal::start(const std::filesystem::path& folder,
                                                               const Options& options) {
  if (!std::filesystem::exists(kPortalFrontEnd)) {
    return std::unexpected("xdg-desktop-portal is not installed (scripts/install-deps installs it)");
  }
  auto pipewire = PrivatePipeWire::start(folder / "pipewire");
  if (!pipewire) return std::unexpected("the private PipeWire did not start: " + pipewire.error());
  PrivatePortal portal;
  portal.pipewire_ = std::make_unique<PrivatePipeWire>(std::move(*pipewire));
  portal.folder_ = folder;
  portal.setAnswer(options.answer);

  std::vector<std::string> argv{"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                (folder / "backend.out").string(), TAVREL_PORTAL_TEST_BACKEND,
                                "--name", kTestBackendName, "--log", (folder / "backend.log").string(),
                                "--answer-file", (folder / "answer").string(), "--colour", options.colour};
  if (options.input) argv.push_back("--input");
  for (const auto& monitor : options.monitors) {
    argv.push_back("--monitor");
    argv.push_back(std::to_string(monitor.width) + "x" + std::to_string(monitor.height) + "+" +
                   std::to_string(monitor.x) + "+" + std::to_string(monitor.y));
  }
  const EnvironmentOverrides base = portal.pipewire_->environment();
  auto backend = ChildProcess::start(argv, base);
  if (!backend) return std::unexpected("the test back end did not start");
  portal.backend_ = std::move(*backend);
  const auto saidReady = [&] {
    const std::string said = portalFileText(folder / "backend.out");
    return said.starts_with("ready\n") || said.find("\nready\n") != std::string::npos;
  };
  if (!waitUntil([&] { return saidReady() || !portal.backend_.running(); },
                 portalSeconds(kPortalStartSeconds)) ||
      !portal.backend_.running()) {
    return std::unexpected("the test back end did not come up: " + portalFileText(folder / "backend.out"));
  }

  // The front end finds its back ends in a folder of .portal files and picks by desktop name.
  std::filesystem::create_directories(folder / "portals");
  std::ofstream(folder / "portals/tavreltest.portal")
      << "[portal]\nDBusName=" << kTestBackendName
      << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;org.freedesktop.impl.portal.RemoteDesktop;\n"
         "UseIn=tavreltest\n";
  EnvironmentOverrides environment = base;
  environment.push_back("XDG_DESKTOP_PORTAL_DIR=" + (folder / "portals").string());
  environment.push_back("XDG_CURRENT_DESKTOP=tavreltest");
  auto front = ChildProcess::start({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                    (folder / "portal.log").string(), kPortalFrontEnd, "--verbose", "--replace"},
                                   environment);
  if (!front) return std::unexpected("xdg-desktop-portal did not start");
  portal.portal_ = std::move(*front);
  if (!waitUntil([&] { return !portal.portal_.running() || portalAnswers(portal.busAddress()); },
                 portalSeconds(kPortalStartSeconds)) ||
      !portal.portal_.running()) {
    return std::unexpected("xdg-desktop-portal did not offer screen casts; it said:\n" + portal.frontEndLog());
  }
  return portal;
}

PrivatePortal::~PrivatePortal() {
  portal_.stop();
  backend_.stop();
}

EnvironmentOverrides PrivatePortal::environment() const {
  EnvironmentOverrides environment = pipewire_->environment();
  environment.push_back("XDG_SESSION_TYPE=wayland");
  environment.push_back("WAYLAND_DISPLAY=wayland-portal-test");
  environment.push_back("XDG_CURRENT_DESKTOP=tavreltest");
  environment.push_back("DISPLAY=");
  return environment;
}

void PrivatePortal::setAnswer(const std::string& answer) const {
  std::ofstream(folder_ / "answer.new") << answer << "\n";
  std::filesystem::rename(folder_ / "answer.new", folder_ / "answer");
}

std::vector<std::string> PrivatePortal::log() const {
  std::ifstream in(folder_ / "backend.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> PrivatePortal::awaitLog(const std::string& prefix, std::size_t from, double seconds) const {
  std::optional<std::string> found;
  waitUntil(
      [&] {
        const auto lines = log();
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (lines[i].starts_with(prefix)) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      portalSeconds(seconds));
  return found;
}

std::string PrivatePortal::frontEndLog() const { return portalFileText(folder_ / "portal.log"); }

}  // namespace tavrel::testing

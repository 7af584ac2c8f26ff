#include "tests/support/accessibility_desktop.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/pump.h"
#include "tests/support/source_tree.h"

namespace tavrel::testing {

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kPython = "/usr/bin/python3";

// The accessibility bus's address once the launcher answers on the session bus.
std::optional<std::string> askBusAddress(const std::string& sessionAddress) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return std::nullopt;
  std::optional<std::string> found;
  if (sd_bus_set_address(bus, sessionAddress.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_message* reply = nullptr;
    const char* address = nullptr;
    if (sd_bus_call_method(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, &reply, "") >=
            0 &&
        sd_bus_message_read(reply, "s", &address) > 0 && address && *address) {
      found = address;
    }
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> missingParts() {
  if (!std::filesystem::exists(kLauncher)) return "at-spi-bus-launcher is missing (at-spi2-core)";
  if (runCommand({kPython, "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"})
          .exitCode != 0) {
    return "GTK 3 for Python is missing (python3-gi, gir1.2-gtk-3.0)";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AccessibilityDesktop::startLauncher() {
  auto launcher = ChildProcess::start({kLauncher, "--launch-immediately"}, environment());
  if (!launcher) return "at-spi-bus-launcher did not start";
  launcher_ = std::move(*launcher);
  // The launcher claims its name once the accessibility bus runs; that answer is the sign.
  const std::string session = mutter_ ? mutter_->busAddress() : sessionBus_->address();
  std::optional<std::string> address;
  waitUntil(
      [&] {
        address = askBusAddress(session);
        return address || !launcher_.running();
      },
      std::chrono::seconds(10));
  if (!address) return "the accessibility bus did not come up";
  busAddress_ = *address;
  return std::nullopt;
}

std::expected<AccessibilityDesktop, std::string> AccessibilityDesktop::startWayland(const std::filesystem::path& folder,
                                                                                     int width, int height) {
  if (auto missing = missingParts()) return std::unexpected(*missing);
  AccessibilityDesktop desktop;
  desktop.folder_ = folder;
  std::filesystem::create_directories(folder);
  auto mutter = PrivateMutter::start(folder / "mutter", width, height);
  if (!mutter) return std::unexpected(mutter.error());
  desktop.mutter_ = std::make_unique<PrivateMutter>(std::move(*mutter));
  if (auto failed = desktop.startLauncher()) return std::unexpected(*failed);
  return desktop;
}

std::expected<AccessibilityDesktop, std::string> AccessibilityDesktop::start(const std::filesystem::path& folder) {
  if (auto missing = missingParts()) return std::unexpected(*missing);
  AccessibilityDesktop desktop;
  desktop.folder_ = folder;
  std::filesystem::create_directories(folder / "home");
  std::filesystem::create_directories(folder / "run");
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
  desktop.xvfb_ = XvfbServer::start({.width = 1024, .height = 768});
  if (!desktop.xvfb_) return std::unexpected("Xvfb did not start");

  auto bus = PrivateSessionBus::start(folder);
  if (!bus) return std::unexpected("the session bus did not start: " + bus.error());
  desktop.sessionBus_ = std::move(*bus);

  if (auto failed = desktop.startLauncher()) return std::unexpected(*failed);
  return desktop;
}

EnvironmentOverrides AccessibilityDesktop::environment() const {
  if (mutter_) {
    EnvironmentOverrides environment = mutter_->environment();
    environment.push_back("NO_AT_BRIDGE=");
    if (!busAddress_.empty()) environment.push_back("AT_SPI_BUS_ADDRESS=" + busAddress_);
    return environment;
  }
  EnvironmentOverrides environment = xvfb_->environment();
  environment.push_back(sessionBus_->environment());
  environment.push_back("HOME=" + (folder_ / "home").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());
  environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string());
  environment.push_back("GSETTINGS_BACKEND=memory");
  environment.push_back("GDK_BACKEND=x11");
  environment.push_back("NO_AT_BRIDGE=");
  if (!busAddress_.empty()) environment.push_back("AT_SPI_BUS_ADDRESS=" + busAddress_);
  return environment;
}

bool AccessibilityDesktop::startApp() {
  const auto log = folder_ / "app.out";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  std::vector<std::string> argv{"env"};
  for (const auto& variable : environment()) argv.push_back(variable);
  argv.push_back(kPython);
  argv.push_back((sourceRoot() / "tests/support/a11y_menu_app.py").string());
  argv.push_back((folder_ / "app.commands").string());
  auto app = ChildProcess::startWithOutput(argv, out);
  ::close(out);
  if (!app) return false;
  app_ = std::move(*app);
  return awaitLine("ready", 20.0);
}

void AccessibilityDesktop::command(const std::string& line) {
  const auto staged = folder_ / "app.commands.new";
  std::ofstream(staged) << line << "\n";
  std::filesystem::rename(staged, folder_ / "app.commands");
}

std::string AccessibilityDesktop::output() const { return readFile(folder_ / "app.out"); }

bool AccessibilityDesktop::awaitLine(const std::string& line, double seconds) const {
  const auto printed = [&] {
    std::istringstream lines(output());
    for (std::string seen; std::getline(lines, seen);) {
      if (seen == line) return true;
    }
    return false;
  };
  return waitUntil(printed, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds)));
}

void SuiteAccessibilityDesktop::start(bool wayland) {
  folder_ = std::make_unique<TempDir>();
  auto started = wayland ? AccessibilityDesktop::startWayland(folder_->path())
                         : AccessibilityDesktop::start(folder_->path());
  if (!started) {
    skipReason_ = started.error();
    return;
  }
  desktop_ = std::make_unique<AccessibilityDesktop>(std::move(*started));
  if (!desktop_->startApp()) skipReason_ = "the GTK test application did not start";
}

void SuiteAccessibilityDesktop::stop() {
  desktop_.reset();
  folder_.reset();
  skipReason_.reset();
}

}  // namespace tavrel::testing

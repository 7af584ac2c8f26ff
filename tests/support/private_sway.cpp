#include "tests/support/private_sway.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/pump.h"

namespace tavrel::testing {

namespace {

constexpr double kSwayStartSeconds = 20.0;
constexpr const char* kWlrPortalBackend = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* kPortalFrontEndProgram = "/usr/libexec/xdg-desktop-portal";
constexpr uid_t kNobody = 65534;

std::chrono::steady_clock::duration swaySeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

std::string swayFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool swayBusHasOwner(const std::string& address, const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const bool asked = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
                     sd_bus_start(bus) >= 0 &&
                     sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                     sd_bus_message_read(reply, "b", &owned) > 0;
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return asked && owned;
}

}  // namespace

std::expected<PrivateSway, std::string> PrivateSway::start(const std::filesystem::path& folder, int width,
                                                           int height) {
  const auto sway = programPath("sway");
  if (!sway) return std::unexpected("sway is not installed (scripts/install-deps installs it)");
  for (const char* program : {kWlrPortalBackend, kPortalFrontEndProgram}) {
    if (!std::filesystem::exists(program)) {
      return std::unexpected(std::string(program) + " is not installed (scripts/install-deps installs it)");
    }
  }
  auto pipewire = PrivatePipeWire::start(folder / "pipewire");
  if (!pipewire) return std::unexpected("the private PipeWire did not start: " + pipewire.error());
  PrivateSway desktop;
  desktop.pipewire_ = std::make_unique<PrivatePipeWire>(std::move(*pipewire));
  desktop.folder_ = folder;
  const auto runtime = desktop.pipewire_->runtimeDir();

  std::filesystem::create_directories(folder / "sway");
  std::ofstream(folder / "sway/config") << "xwayland disable\noutput " << kOutput << " resolution " << width << "x"
                                        << height << " position 0 0\n";
  std::vector<std::string> argv{"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                (folder / "sway.log").string()};
  if (::geteuid() == 0) {
    // Sway refuses to keep root's rights; "nobody" needs the runtime folder for its sockets and
    // a way through the test's folders to it and to its configuration.
    if (::chown(runtime.c_str(), kNobody, kNobody) != 0) return std::unexpected("the runtime folder cannot be lent");
    const auto temporary = std::filesystem::temp_directory_path();
    for (auto path : {runtime.parent_path(), folder / "sway"}) {
      for (; path.has_relative_path() && path != temporary && path != path.parent_path(); path = path.parent_path()) {
        std::filesystem::permissions(path, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
      }
    }
    for (const char* word : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.emplace_back(word);
  }
  argv.push_back(*sway);
  argv.push_back("--config");
  argv.push_back((folder / "sway/config").string());
  EnvironmentOverrides environment = desktop.pipewire_->environment();
  for (const char* variable : {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                               "WAYLAND_DISPLAY=", "DISPLAY=", "SWAYSOCK="}) {
    environment.emplace_back(variable);
  }
  auto started = ChildProcess::start(argv, environment);
  if (!started) return std::unexpected("sway did not start");
  desktop.sway_ = std::move(*started);
  // Its socket is the first free "wayland-N" of the runtime folder.
  const bool up = waitUntil(
      [&] {
        if (!desktop.sway_.running()) return true;
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
            desktop.waylandDisplay_ = name;
            return true;
          }
        }
        return false;
      },
      swaySeconds(kSwayStartSeconds));
  if (!up || desktop.waylandDisplay_.empty()) {
    return std::unexpected("sway made no Wayland socket; its log ends:\n" + desktop.swayLog());
  }

  // The portal's back end for wlroots shares the one output without a chooser.
  std::filesystem::create_directories(folder / "pipewire/config/xdg-desktop-portal-wlr");
  std::ofstream(folder / "pipewire/config/xdg-desktop-portal-wlr/config")
      << "[screencast]\nchooser_type=none\noutput_name=" << kOutput << "\n";
  const EnvironmentOverrides client = desktop.environment();
  auto backend = ChildProcess::start({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                      (folder / "xdpw.log").string(), kWlrPortalBackend, "--loglevel", "DEBUG"},
                                     client);
  if (!backend) return std::unexpected("xdg-desktop-portal-wlr did not start");
  desktop.backend_ = std::move(*backend);
  if (!waitUntil([&] { return !desktop.backend_.running() ||
                              swayBusHasOwner(desktop.busAddress(), "org.freedesktop.impl.portal.desktop.wlr"); },
                 swaySeconds(kSwayStartSeconds)) ||
      !desktop.backend_.running()) {
    return std::unexpected("xdg-desktop-portal-wlr did not come up; it said:\n" + desktop.portalBackendLog());
  }
  auto front = ChildProcess::start({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                    (folder / "portal.log").string(), kPortalFrontEndProgram, "--verbose",
                                    "--replace"},
                                   client);
  if (!front) return std::unexpected("xdg-desktop-portal did not start");
  desktop.portal_ = std::move(*front);
  if (!waitUntil([&] { return !desktop.portal_.running() ||
                              swayBusHasOwner(desktop.busAddress(), "org.freedesktop.portal.Desktop"); },
                 swaySeconds(kSwayStartSeconds)) ||
      !desktop.portal_.running()) {
    return std::unexpected("xdg-desktop-portal did not come up; it said:\n" + swayFileText(folder / "portal.log"));
  }
  return desktop;
}

PrivateSway::~PrivateSway() {
  portal_.stop();
  backend_.stop();
  sway_.stop();
}

EnvironmentOverrides PrivateSway::environment() const {
  EnvironmentOverrides environment = pipewire_->environment();
  environment.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
  environment.push_back("XDG_SESSION_TYPE=wayland");
  environment.push_back("XDG_CURRENT_DESKTOP=sway");
  environment.push_back("GDK_BACKEND=wayland");
  environment.push_back("GSETTINGS_BACKEND=memory");
  environment.push_back("DISPLAY=");
  return environment;
}

std::string PrivateSway::portalBackendLog() const { return swayFileText(folder_ / "xdpw.log"); }

std::string PrivateSway::swayLog() const { return swayFileText(folder_ / "sway.log"); }

}  // namespace tavrel::testing

#include "tests/support/private_mutter.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>

#include "tests/support/pump.h"

namespace tavrel::testing {

namespace {

constexpr double kStartSeconds = 20.0;
constexpr const char* kWaylandDisplay = "wayland-0";

// A client connection to the bus at `address`; null when it does not answer.
sd_bus* connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

bool hasOwner(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const bool asked = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                     sd_bus_message_read(reply, "b", &owned) > 0;
  sd_bus_message_unref(reply);
  return asked && owned;
}

}  // namespace

std::expected<PrivateMutter, std::string> PrivateMutter::start(const std::filesystem::path& folder, int width,
                                                                int height) {
  return start(folder, std::vector<MonitorSize>{{width, height}});
}

std::expected<PrivateMutter, std::string> PrivateMutter::start(const std::filesystem::path& folder,
                                                                const std::vector<MonitorSize>& monitors) {
  const auto program = programPath("mutter");
  if (!program) return std::unexpected("mutter is not installed (scripts/install-deps installs it)");
  auto pipewire = PrivatePipeWire::start(folder / "pipewire");
  if (!pipewire) return std::unexpected("the private PipeWire did not start: " + pipewire.error());

  PrivateMutter mutter;
  mutter.pipewire_ = std::make_unique<PrivatePipeWire>(std::move(*pipewire));
  mutter.folder_ = folder;
  mutter.log_ = folder / "mutter.log";
  mutter.waylandDisplay_ = kWaylandDisplay;

  // mutter writes to standard error only; a shell's exec keeps the pid and puts it in the log.
  std::vector<std::string> argv{"/bin/sh",  "-c",          "log=$1; shift; exec \"$@\" >\"$log\" 2>&1",
                                "sh",       mutter.log_.string(), *program,
                                "--headless", "--wayland", "--no-x11",
                                "--wayland-display=" + mutter.waylandDisplay_};
  for (const auto& monitor : monitors) {
    argv.push_back("--virtual-monitor");
    argv.push_back(std::to_string(monitor.width) + "x" + std::to_string(monitor.height));
  }
  EnvironmentOverrides environment = mutter.pipewire_->environment();
  // Settings in memory: nothing of the machine's dconf database is read or written.
  environment.push_back("GSETTINGS_BACKEND=memory");
  environment.push_back("WAYLAND_DISPLAY=");
  environment.push_back("DISPLAY=");
  auto child = ChildProcess::start(argv, environment);
  if (!child) return std::unexpected("mutter did not start");
  mutter.mutter_ = std::move(*child);

  sd_bus* bus = connectTo(mutter.busAddress());
  if (!bus) return std::unexpected("the private session bus does not answer");
  const auto ready = [&] {
    return std::filesystem::exists(mutter.runtimeDir() / mutter.waylandDisplay_) &&
           hasOwner(bus, "org.gnome.Mutter.ScreenCast") && hasOwner(bus, "org.gnome.Mutter.RemoteDesktop") &&
           hasOwner(bus, "org.gnome.Mutter.DisplayConfig");
  };
  bool ended = false;
  const bool up = waitUntil(
      [&] {
        if (!mutter.mutter_.running()) return ended = true;
        return ready();
      },
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kStartSeconds)));
  sd_bus_flush_close_unref(bus);
  if (ended) return std::unexpected("mutter ended at start; its log ends:\n" + mutter.logTail());
  if (!up) {
    return std::unexpected("mutter did not take its bus names and Wayland socket within " +
                           std::to_string(static_cast<int>(kStartSeconds)) + " s; its log ends:\n" + mutter.logTail());
  }
  return mutter;
}

PrivateMutter::~PrivateMutter() {
  // The compositor goes before the bus and PipeWire it is a client of.
  mutter_.stop();
}

EnvironmentOverrides PrivateMutter::environment() const {
  EnvironmentOverrides environment = pipewire_->environment();
  environment.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
  environment.push_back("XDG_SESSION_TYPE=wayland");
  environment.push_back("XDG_CURRENT_DESKTOP=GNOME");
  environment.push_back("GDK_BACKEND=wayland");
  environment.push_back("GSETTINGS_BACKEND=memory");
  environment.push_back("DISPLAY=");
  return environment;
}

bool PrivateMutter::crash() {
  if (mutter_.pid() <= 0 || ::kill(mutter_.pid(), SIGKILL) != 0) return false;
  return waitUntil([this] { return !mutter_.running(); });
}

std::string PrivateMutter::logTail(int lines) const {
  std::ifstream in(log_);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string text;
  for (const auto& line : last) text += line + "\n";
  return text;
}

void SuiteMutter::start(const std::vector<PrivateMutter::MonitorSize>& monitors) {
  folder_ = std::make_unique<TempDir>();
  auto started = PrivateMutter::start(folder_->path(), monitors);
  if (started) {
    mutter_ = std::make_unique<PrivateMutter>(std::move(*started));
  } else {
    failure_ = started.error();
  }
}

void SuiteMutter::stop() {
  mutter_.reset();
  folder_.reset();
  failure_.clear();
}

}  // namespace tavrel::testing

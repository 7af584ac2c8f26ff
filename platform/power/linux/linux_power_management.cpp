#include "platform/power/linux/linux_power_management.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/dbus/bus_connection.h"
#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";
constexpr std::uint32_t kUPowerBattery = 2;

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

PowerFailure unavailable(std::string detail) { return {PowerFailure::Kind::unavailable, 0, std::move(detail)}; }

PowerFailure failed(int status, const sd_bus_error& error, const char* fallback) {
  return {PowerFailure::Kind::failed, status, error.message ? error.message : fallback};
}

}  // namespace

// The buses and the X connection, shared with the holds so that a hold outliving the
// manager can still let go. One lock for all: sd-bus and this X connection are used from one
// thread at a time.
struct LinuxPowerManagement::Connections {
  std::mutex mutex;
  sd_bus* system = nullptr;
  sd_bus* session = nullptr;
  Display* display = nullptr;
  bool saverExtension = false;
  bool dpms = false;

  ~Connections() {
    if (system) sd_bus_flush_close_unref(system);
    if (session) sd_bus_flush_close_unref(session);
    if (display) closeX11Display(display);
  }
};

class LinuxPowerManagement::InhibitorHold final : public PowerHold {
 public:
  explicit InhibitorHold(int fd) : fd_(fd) {}
  ~InhibitorHold() override { ::close(fd_); }

 private:
  int fd_;
};

class LinuxPowerManagement::DisplayHold final : public PowerHold {
 public:
  DisplayHold(std::shared_ptr<Connections> connections, bool suspended, std::optional<std::uint32_t> cookie)
      : connections_(std::move(connections)), suspended_(suspended), cookie_(cookie) {}
  ~DisplayHold() override {
    std::lock_guard lock(connections_->mutex);
    if (suspended_) {
      XScreenSaverSuspend(connections_->display, False);
      XFlush(connections_->display);
    }
    if (cookie_) {
      sd_bus_call_method(connections_->session, kSaver, kSaverPath, kSaver, "UnInhibit", nullptr, nullptr, "u",
                         *cookie_);
    }
  }

 private:
  std::shared_ptr<Connections> connections_;
  bool suspended_;
  std::optional<std::uint32_t> cookie_;
};

std::shared_ptr<LinuxPowerManagement> LinuxPowerManagement::make(const PowerManagementOptions& options) {
  auto connections = std::make_shared<Connections>();
  connections->system = openBus(BusKind::system, options.systemBusAddress);
  connections->session = openBus(BusKind::session, options.sessionBusAddress);
  if (!options.xDisplayName.empty()) {
    connections->display = openX11Display(options.xDisplayName.c_str());
    if (connections->display) {
      int event = 0, error = 0;
      connections->saverExtension = XScreenSaverQueryExtension(connections->display, &event, &error);
      connections->dpms = DPMSQueryExtension(connections->display, &event, &error) && DPMSCapable(connections->display);
    }
  }
  return std::shared_ptr<LinuxPowerManagement>(new LinuxPowerManagement(std::move(connections)));
}

LinuxPowerManagement::LinuxPowerManagement(std::shared_ptr<Connections> connections)
    : connections_(std::move(connections)) {
  dialExpiry_ = std::thread([this] { expireDials(); });
}

LinuxPowerManagement::~LinuxPowerManagement() {
  {
    std::lock_guard lock(dialMutex_);
    stopping_ = true;
  }
  dialChanged_.notify_all();
  dialExpiry_.join();
}

std::expected<std::unique_ptr<PowerHold>, PowerFailure> LinuxPowerManagement::keepAwake(const std::string& why) {
  std::lock_guard lock(connections_->mutex);
  if (!connections_->system) return std::unexpected(unavailable("no system bus"));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int status = sd_bus_call_method(connections_->system, kLogind, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                        "sleep:idle", "Tavrel", why.c_str(), "block");
  int fd = -1;
  if (status >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  if (status < 0 || fd < 0) {
    const bool absent = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    auto failure = absent ? unavailable("logind does not run") : failed(status < 0 ? status : -EBADF, error, "no descriptor");
    sd_bus_error_free(&error);
    return std::unexpected(std::move(failure));
  }
  sd_bus_error_free(&error);
  return std::make_unique<InhibitorHold>(fd);
}

std::expected<std::unique_ptr<PowerHold>, PowerFailure> LinuxPowerManagement::keepDisplayOn(const std::string& why) {
  std::lock_guard lock(connections_->mutex);
  bool suspended = false;
  if (connections_->display && connections_->saverExtension) {
    XScreenSaverSuspend(connections_->display, True);
    XSync(connections_->display, False);
    suspended = takeX11Error() == 0;
  }
  std::optional<std::uint32_t> cookie;
  if (connections_->session) {
    sd_bus_message* reply = nullptr;
    std::uint32_t value = 0;
    if (sd_bus_call_method(connections_->session, kSaver, kSaverPath, kSaver, "Inhibit", nullptr, &reply, "ss", "Tavrel",
                           why.c_str()) >= 0 &&
        sd_bus_message_read(reply, "u", &value) >= 0) {
      cookie = value;
    }
    sd_bus_message_unref(reply);
  }
  if (!suspended && !cookie) return std::unexpected(unavailable("no X screen saver and no desktop screen saver"));
  return std::make_unique<DisplayHold>(connections_, suspended, cookie);
}

std::expected<void, PowerFailure> LinuxPowerManagement::wakeDisplay() {
  std::lock_guard lock(connections_->mutex);
  bool told = false;
  if (connections_->session) {
    told = sd_bus_call_method(connections_->session, kSaver, kSaverPath, kSaver, "SimulateUserActivity", nullptr,
                              nullptr, "") >= 0;
  }
  if (!connections_->display) {
    if (told) return {};
    return std::unexpected(unavailable("no X display"));
  }
  takeX11Error();
  if (connections_->dpms) {
    CARD16 level = 0;
    BOOL enabled = False;
    if (DPMSInfo(connections_->display, &level, &enabled) && enabled && level != DPMSModeOn) {
      DPMSForceLevel(connections_->display, DPMSModeOn);
    }
  }
  XResetScreenSaver(connections_->display);
  XSync(connections_->display, False);
  if (const int error = takeX11Error(); error != 0) {
    return std::unexpected(PowerFailure{PowerFailure::Kind::failed, error, "the X server refused"});
  }
  return {};
}

std::expected<void, PowerFailure> LinuxPowerManagement::declareNetworkClientActivity(const std::string& why) {
  auto hold = keepAwake(why);
  if (!hold) return std::unexpected(hold.error());
  {
    std::lock_guard lock(dialMutex_);
    // The new inhibitor is in place before the old one goes.
    dial_ = std::move(*hold);
    dialUntil_ = steadyNow() + dialHoldSeconds;
  }
  dialChanged_.notify_all();
  return {};
}

void LinuxPowerManagement::expireDials() {
  std::unique_lock lock(dialMutex_);
  while (!stopping_) {
    if (!dial_) {
      dialChanged_.wait(lock);
      continue;
    }
    const double left = dialUntil_ - steadyNow();
    if (left <= 0) {
      dial_.reset();
      continue;
    }
    dialChanged_.wait_for(lock, std::chrono::duration<double>(left));
  }
  dial_.reset();
}

std::optional<bool> LinuxPowerManagement::isLidClosed() {
  std::lock_guard lock(connections_->mutex);
  if (!connections_->system) return std::nullopt;
  const auto present = readBoolProperty(connections_->system, kUPower, kUPowerPath, kUPower, "LidIsPresent");
  if (!present) return std::nullopt;
  if (!*present) return false;
  return readBoolProperty(connections_->system, kUPower, kUPowerPath, kUPower, "LidIsClosed");
}

std::optional<bool> LinuxPowerManagement::isOnBattery() {
  std::lock_guard lock(connections_->mutex);
  if (!connections_->system) return std::nullopt;
  return readBoolProperty(connections_->system, kUPower, kUPowerPath, kUPower, "OnBattery");
}

std::optional<bool> LinuxPowerManagement::hasInternalBattery() {
  std::lock_guard lock(connections_->mutex);
  if (!connections_->system) return std::nullopt;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(connections_->system, kUPower, kUPowerPath, kUPower, "EnumerateDevices", nullptr, &reply, "") <
      0) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  if (sd_bus_message_enter_container(reply, 'a', "o") >= 0) {
    const char* path = nullptr;
    while (sd_bus_message_read(reply, "o", &path) > 0) paths.emplace_back(path);
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  for (const auto& path : paths) {
    const char* device = "org.freedesktop.UPower.Device";
    const auto type = readUintProperty(connections_->system, kUPower, path.c_str(), device, "Type");
    const auto supply = readBoolProperty(connections_->system, kUPower, path.c_str(), device, "PowerSupply");
    if (type == kUPowerBattery && supply == true) return true;
  }
  return false;
}

std::optional<bool> LinuxPowerManagement::wakesForNetwork() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  std::optional<bool> any;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
      if (std::strcmp(entry->if_name, "lo") == 0) continue;
      ethtool_wolinfo wol{};
      wol.cmd = ETHTOOL_GWOL;
      ifreq request{};
      std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
      request.ifr_data = reinterpret_cast<char*>(&wol);
      if (::ioctl(probe, SIOCETHTOOL, &request) < 0) continue;
      any = any.value_or(false) || wol.wolopts != 0;
    }
    if_freenameindex(names);
  }
  ::close(probe);
  return any;
}

}  // namespace tavrel

#include "platform/presence/linux/held_devices_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

HeldDevicesGuard::HeldDevicesGuard(std::filesystem::path file, std::string screen)
    : file_(std::move(file)), screen_(std::move(screen)) {}

HeldDevicesGuard::~HeldDevicesGuard() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool HeldDevicesGuard::lock() {
  if (lockFd_ >= 0) return true;
  if (file_.empty() || !StoragePaths::ensureDirectory(file_.parent_path())) return false;
  const auto lockPath = file_.string() + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  int result;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

std::optional<std::vector<HeldDevice>> HeldDevicesGuard::leftBehind() {
  std::error_code error;
  if (file_.empty() || !std::filesystem::exists(file_, error)) return std::nullopt;
  if (!lock()) return std::nullopt;
  const auto bytes = AtomicFile::read(file_, 1 << 20);
  if (!bytes) return std::nullopt;
  const auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!json.is_object() || json.value("screen", std::string()) != screen_) return std::nullopt;
  const auto devices = json.find("devices");
  if (devices == json.end() || !devices->is_array()) return std::nullopt;
  std::vector<HeldDevice> held;
  for (const auto& entry : *devices) {
    if (!entry.is_object()) continue;
    HeldDevice device;
    device.id = entry.value("id", 0);
    device.name = entry.value("name", std::string());
    device.master = entry.value("master", 0);
    device.masterName = entry.value("masterName", std::string());
    if (device.id > 0 && device.master > 0) held.push_back(std::move(device));
  }
  return held;
}

bool HeldDevicesGuard::record(const std::vector<HeldDevice>& held) {
  if (!lock()) return false;
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& device : held) {
    devices.push_back(
        {{"id", device.id}, {"name", device.name}, {"master", device.master}, {"masterName", device.masterName}});
  }
  const std::string text = nlohmann::json{{"screen", screen_}, {"devices", devices}}.dump();
  return AtomicFile::write(file_, asBytes(text)).has_value();
}

void HeldDevicesGuard::clear() {
  std::error_code error;
  if (!file_.empty()) std::filesystem::remove(file_, error);
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

}  // namespace tavrel

#include "platform/display/gamma_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

namespace {

std::filesystem::path lockPath(const std::filesystem::path& file) {
  auto path = file;
  path += ".lock";
  return path;
}

nlohmann::json channel(const std::vector<std::uint16_t>& values) { return values; }

std::optional<std::vector<std::uint16_t>> readChannel(const nlohmann::json& value, std::size_t size) {
  if (!value.is_array() || value.size() != size) return std::nullopt;
  std::vector<std::uint16_t> out;
  out.reserve(size);
  for (const auto& entry : value) {
    if (!entry.is_number_unsigned() || entry.get<std::uint64_t>() > 65535) return std::nullopt;
    out.push_back(entry.get<std::uint16_t>());
  }
  return out;
}

std::optional<std::vector<GammaOutput>> parse(const Bytes& bytes, const std::string& screen) {
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!json.is_object() || json.value("screen", std::string()) != screen) return std::nullopt;
  const auto outputs = json.find("outputs");
  if (outputs == json.end() || !outputs->is_array()) return std::nullopt;
  std::vector<GammaOutput> list;
  for (const auto& item : *outputs) {
    if (!item.is_object() || !item.contains("crtc") || !item["crtc"].is_number_unsigned() || !item.contains("red")) {
      return std::nullopt;
    }
    const std::size_t size = item["red"].is_array() ? item["red"].size() : 0;
    auto red = readChannel(item["red"], size);
    auto green = item.contains("green") ? readChannel(item["green"], size) : std::nullopt;
    auto blue = item.contains("blue") ? readChannel(item["blue"], size) : std::nullopt;
    if (size == 0 || !red || !green || !blue) return std::nullopt;
    list.push_back({item["crtc"].get<std::uint32_t>(), item.value("display", std::uint32_t{0}),
                    GammaRamp{std::move(*red), std::move(*green), std::move(*blue)}});
  }
  return list;
}

}  // namespace

GammaGuard::GammaGuard(std::filesystem::path file, std::string screen)
    : file_(std::move(file)), screen_(std::move(screen)) {}

GammaGuard::~GammaGuard() { unlock(); }

bool GammaGuard::lock() {
  if (lockFd_ >= 0) return true;
  StoragePaths::ensureDirectory(file_.parent_path());
  const int fd = ::open(lockPath(file_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

void GammaGuard::unlock() {
  if (lockFd_ < 0) return;
  ::close(lockFd_);
  lockFd_ = -1;
}

std::optional<std::vector<GammaOutput>> GammaGuard::leftBehind() {
  std::error_code error;
  if (!std::filesystem::exists(file_, error)) return std::nullopt;
  if (!lock()) return std::nullopt;
  const auto bytes = AtomicFile::read(file_, 1 << 20);
  auto saved = bytes ? parse(*bytes, screen_) : std::nullopt;
  if (!saved) unlock();
  return saved;
}

bool GammaGuard::record(const std::vector<GammaOutput>& saved) {
  if (!lock()) return false;
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& output : saved) {
    outputs.push_back({{"crtc", output.crtc},
                       {"display", output.display},
                       {"red", channel(output.ramp.red)},
                       {"green", channel(output.ramp.green)},
                       {"blue", channel(output.ramp.blue)}});
  }
  const std::string text = nlohmann::json{{"screen", screen_}, {"outputs", outputs}}.dump();
  return AtomicFile::write(file_, asBytes(text))
      .has_value();
}

void GammaGuard::clear() {
  if (lockFd_ < 0 && !lock()) return;  // another living process owns the file
  std::error_code error;
  std::filesystem::remove(file_, error);
  unlock();
}

}  // namespace tavrel

#include "platform/storage/storage_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tavrel {
namespace {

std::filesystem::path envPath(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return value;
  return {};
}

std::filesystem::path home() {
  if (auto h = envPath("HOME"); !h.empty()) return h;
  return "/tmp";
}

std::filesystem::path tavrelHome() { return envPath("TAVREL_HOME"); }

std::filesystem::path xdg(const char* variable, const char* fallback) {
  if (auto root = tavrelHome(); !root.empty()) {
    return root / (std::string(variable) == "XDG_CONFIG_HOME" ? "config" : "data");
  }
  if (auto dir = envPath(variable); !dir.empty()) return dir;
  return home() / fallback;
}

}  // namespace

std::filesystem::path StoragePaths::config() { return xdg("XDG_CONFIG_HOME", ".config") / "tavrel"; }

std::filesystem::path StoragePaths::applicationSupport() { return xdg("XDG_DATA_HOME", ".local/share") / "tavrel"; }

std::filesystem::path StoragePaths::keychain() { return applicationSupport() / "keychain"; }

std::filesystem::path StoragePaths::groupContainer(const char* group) { return applicationSupport() / group; }

std::filesystem::path StoragePaths::temporary() {
  std::filesystem::path dir;
  if (auto root = tavrelHome(); !root.empty()) {
    dir = root / "tmp";
  } else if (auto runtime = envPath("XDG_RUNTIME_DIR"); !runtime.empty()) {
    dir = runtime / "tavrel";
  } else {
    dir = std::filesystem::temp_directory_path() / ("tavrel-" + std::to_string(::getuid()));
  }
  ensureDirectory(dir, 0700);
  return dir;
}

bool StoragePaths::ensureDirectory(const std::filesystem::path& dir, unsigned mode) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  if (!dir.parent_path().empty() && dir.parent_path() != dir) ensureDirectory(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  return std::filesystem::is_directory(dir, error);
}

}  // namespace tavrel

#include "platform/storage/storage_paths.h"

#include <fcntl.h>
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

// A folder is private when it is a real folder (not a link to one), belongs to this user and
// nobody else can enter it. One of ours that others could read but not change is tightened;
// one that others could have written into is refused, since they may have planted entries.
bool makePrivate(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  return usable;
}

// A private folder at `preferred`, or, when something there is not ours or not private (a
// shared /tmp lets anyone create that name first), at a numbered sibling, and as a last resort
// at a fresh uniquely named one. Empty only when the file system takes no new folder at all:
// a folder someone else controls is never an answer.
std::filesystem::path privateFolder(const std::filesystem::path& preferred) {
  StoragePaths::ensureDirectory(preferred.parent_path(), 0700);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path dir = preferred;
    if (attempt > 0) dir += "-" + std::to_string(attempt);
    ::mkdir(dir.c_str(), 0700);
    if (makePrivate(dir)) return dir;
  }
  std::string pattern = preferred.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data())) return pattern;
  return {};
}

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

std::filesystem::path StoragePaths::caches() {
  if (auto root = tavrelHome(); !root.empty()) return root / "cache" / "tavrel";
  if (auto caches = envPath("XDG_CACHE_HOME"); !caches.empty()) return caches / "tavrel";
  if (auto h = envPath("HOME"); !h.empty()) return h / ".cache" / "tavrel";
  return {};
}

std::filesystem::path StoragePaths::state() {
  if (auto root = tavrelHome(); !root.empty()) return root / "state" / "tavrel";
  if (auto dir = envPath("XDG_STATE_HOME"); !dir.empty()) return dir / "tavrel";
  return home() / ".local" / "state" / "tavrel";
}

std::filesystem::path StoragePaths::temporary() {
  std::filesystem::path dir;
  if (auto root = tavrelHome(); !root.empty()) {
    dir = root / "tmp";
  } else if (auto runtime = envPath("XDG_RUNTIME_DIR"); !runtime.empty()) {
    dir = runtime / "tavrel";
  } else {
    dir = std::filesystem::temp_directory_path() / ("tavrel-" + std::to_string(::geteuid()));
  }
  return privateFolder(dir);
}

bool StoragePaths::ensureDirectory(const std::filesystem::path& dir, unsigned mode) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  if (!dir.parent_path().empty() && dir.parent_path() != dir) ensureDirectory(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  return std::filesystem::is_directory(dir, error);
}

}  // namespace tavrel

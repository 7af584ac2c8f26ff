#include "platform/storage/file_landing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace {

std::filesystem::path envPath(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return value;
  return {};
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::unexpected<StorageError> failure(int error) { return std::unexpected(StorageError::fromErrno(error)); }

}  // namespace

std::optional<std::filesystem::path> FileLanding::parseDownloadDir(std::string_view userDirs,
                                                                   const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  std::istringstream lines{std::string(userDirs)};
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The format's only escapes: \" \\ \$ \` stand for the character itself.
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      plain += value[i];
    }
    if (plain == "$HOME" || plain == "$HOME/") {
      found = home;
    } else if (plain.starts_with("$HOME/")) {
      found = home / plain.substr(6);
    } else if (plain.starts_with("/")) {
      found = std::filesystem::path(plain);
    } else {
      continue;  // relative paths are not valid in user-dirs.dirs
    }
  }
  if (found) *found = found->lexically_normal();
  return found;
}

std::optional<std::filesystem::path> FileLanding::downloadsFolder(bool make) {
  std::filesystem::path home;
  std::filesystem::path config;
  if (auto root = envPath("TAVREL_HOME"); !root.empty()) {
    home = root;
    config = root / "config";
  } else {
    home = envPath("HOME");
    if (home.empty()) return std::nullopt;
    config = envPath("XDG_CONFIG_HOME");
    if (config.empty()) config = home / ".config";
  }
  std::filesystem::path folder = home / "Downloads";
  if (std::ifstream in{config / "user-dirs.dirs"}) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto named = parseDownloadDir(text.str(), home)) folder = *named;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
  }
  if (!make || !StoragePaths::ensureDirectory(folder, 0755)) return std::nullopt;
  return folder;
}

std::optional<std::uint64_t> FileLanding::availableBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  if (info.f_frsize == 0 && info.f_bsize == 0) return std::nullopt;
  const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
  return static_cast<std::uint64_t>(info.f_bavail) * unit;
}

std::expected<void, StorageError> FileLanding::placeWithoutReplacing(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to) {
  // One step that fails with EEXIST when the name is taken.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    syncFolder(to.parent_path());
    return {};
  }
  const int renameError = errno;
  if (renameError != EINVAL && renameError != ENOSYS && renameError != ENOTSUP && renameError != EOPNOTSUPP) {
    return failure(renameError);
  }
  // A file system without RENAME_NOREPLACE: a hard link is made only where no entry exists.
  if (::link(from.c_str(), to.c_str()) != 0) return failure(errno);
  ::unlink(from.c_str());
  syncFolder(to.parent_path());
  return {};
}

std::expected<void, StorageError> FileLanding::placeReplacing(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(errno);
  syncFolder(to.parent_path());
  return {};
}

std::expected<void, StorageError> FileLanding::remove(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return failure(errno);
}

bool FileLanding::exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tavrel

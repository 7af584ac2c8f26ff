#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/storage/file_info.h"
#include "platform/storage/storage_file.h"

namespace tavrel {

// A folder walked through its own descriptor, never by path, so that nothing renamed or
// swapped in during a walk can lead it outside. Entries are examined without following links;
// a file is opened below the walk's root either with no link followed on the way, or with
// links followed only while the kernel can keep the resolution beneath the root
// (openat2 RESOLVE_BENEATH; `ENOSYS` where it cannot).
class ConfinedFolder {
 public:
  enum class Links { none, beneath };

  static std::expected<ConfinedFolder, std::error_code> openRoot(const std::filesystem::path& path);

  ConfinedFolder(ConfinedFolder&& other) noexcept;
  ConfinedFolder& operator=(ConfinedFolder&& other) noexcept;
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder();

  // The folder itself.
  std::expected<FileInfo, std::error_code> info() const;
  // The names of its entries, "." and ".." left out, in byte order.
  std::expected<std::vector<std::string>, std::error_code> list() const;
  // One entry as it is (a link is described, not followed).
  std::expected<FileInfo, std::error_code> entryInfo(const std::string& name) const;
  // A folder entry that is not a link.
  std::expected<ConfinedFolder, std::error_code> openFolder(const std::string& name) const;
  // The file at `relative` ("a/b/c") below this folder, opened for reading without blocking on
  // a pipe or device.
  std::expected<StorageFile, std::error_code> openFile(const std::string& relative, Links links) const;

 private:
  explicit ConfinedFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavrel

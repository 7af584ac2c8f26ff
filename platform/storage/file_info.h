#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrel {

// What the file system says about one file: its kind, mode, identity, size and modification time.
struct FileInfo {
  enum class Kind { regular, folder, link, other };

  Kind kind = Kind::other;
  std::uint32_t mode = 0;  // the file's mode as stored, type bits included
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // since 1970
  std::int64_t modifiedNanoseconds = 0;

  // The modification time in seconds since 1970, with its fraction.
  double modified() const {
    return static_cast<double>(modifiedSeconds) + static_cast<double>(modifiedNanoseconds) / 1e9;
  }

  // The file `path` names, links followed; none when it cannot be examined.
  static std::optional<FileInfo> of(const std::filesystem::path& path);
  // Seconds since 1970 of the birth of the entry at `path` (a link itself, not what it names),
  // or of its last change where the file system keeps no birth time; none when unreadable.
  static std::optional<double> creationTime(const std::filesystem::path& path);

  bool operator==(const FileInfo&) const = default;
};

}  // namespace tavrel

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/storage/file_info.h"
#include "platform/storage/storage_error.h"

namespace tavrel {

// An open file of the host's own storage (logs, their copies and pieces). Reads and writes
// either go on from the file's position or name an offset; an interrupted call is retried here,
// so callers see only real failures. Closed when dropped; close() reports a failure instead.
class StorageFile {
 public:
  static std::expected<StorageFile, StorageError> openForReading(const std::filesystem::path& path);
  // Reading and writing an existing file.
  static std::expected<StorageFile, StorageError> openForUpdate(const std::filesystem::path& path);
  // For writing, emptied when it exists; a new file gets `mode`.
  static std::expected<StorageFile, StorageError> create(const std::filesystem::path& path, unsigned mode = 0600);
  // For writing; `duplicate` when something exists under the name already.
  static std::expected<StorageFile, StorageError> createNew(const std::filesystem::path& path, unsigned mode = 0600);

  StorageFile() = default;
  StorageFile(StorageFile&& other) noexcept;
  StorageFile& operator=(StorageFile&& other) noexcept;
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;
  ~StorageFile();

  bool isOpen() const { return fd_ >= 0; }
  explicit operator bool() const { return isOpen(); }

  // Up to `into.size()` bytes from the position; 0 at the end of the file.
  template <class T>
    requires(sizeof(T) == 1)
  std::expected<std::size_t, StorageError> read(std::span<T> into) {
    return readRaw(into.data(), into.size(), -1);
  }
  // Up to `into.size()` bytes from `offset`; 0 at or past the end. The position stays.
  template <class T>
    requires(sizeof(T) == 1)
  std::expected<std::size_t, StorageError> readAt(std::int64_t offset, std::span<T> into) const {
    return readRaw(into.data(), into.size(), offset);
  }
  // All of `bytes` at the position, or a failure.
  template <class T>
    requires(sizeof(T) == 1)
  std::expected<void, StorageError> write(std::span<const T> bytes) {
    return writeRaw(bytes.data(), bytes.size(), -1);
  }
  // All of `bytes` at `offset`, or a failure (some may have been written).
  template <class T>
    requires(sizeof(T) == 1)
  std::expected<void, StorageError> writeAt(std::int64_t offset, std::span<const T> bytes) {
    return writeRaw(bytes.data(), bytes.size(), offset);
  }
  std::expected<void, StorageError> writeAt(std::int64_t offset, std::string_view text) {
    return writeRaw(text.data(), text.size(), offset);
  }

  std::expected<void, StorageError> truncate(std::int64_t size);
  std::expected<void, StorageError> sync();
  // Starts writing the file's changed pages in [offset, offset + length) to the disk and returns
  // at once; with `wait`, waits first for those of the range already on their way and then
  // for all of them. A file that is not an ordinary file (a pipe, a device) says `invalidValue`.
  std::expected<void, StorageError> writeBack(std::int64_t offset, std::int64_t length, bool wait);
  std::expected<FileInfo, StorageError> info() const;
  // Gives a regular file `mode` (a replaced file does not keep a wider old one).
  std::expected<void, StorageError> setMode(unsigned mode);
  // Closes the file. A failure can mean the last bytes never reached the disk; an interrupted
  // close has closed the file all the same and is no failure.
  std::expected<void, StorageError> close();

  // Sets the extended attribute `name` of the file or folder at `path`.
  static std::expected<void, StorageError> setExtendedAttribute(const std::filesystem::path& path,
                                                                std::string_view name, std::string_view value);

 private:
  friend class ConfinedFolder;
  explicit StorageFile(int fd) : fd_(fd) {}
  static std::expected<StorageFile, StorageError> openWith(const std::filesystem::path& path, int flags,
                                                           unsigned mode);
  std::expected<std::size_t, StorageError> readRaw(void* data, std::size_t size, std::int64_t offset) const;
  std::expected<void, StorageError> writeRaw(const void* data, std::size_t size, std::int64_t offset);

  int fd_ = -1;
};

}  // namespace tavrel

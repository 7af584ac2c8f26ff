#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"
#include "platform/storage/storage_error.h"

namespace tavrel {

// Identifies one version of a file: every atomic replace makes a new inode, so a changed
// stamp means someone wrote the file since it was last read.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// A new version of a file, written and synced to a hidden temporary file beside it but not
// yet visible under the file's name. Dropping it without a commit removes the temporary, so a
// failure at any point before the commit leaves the old version untouched.
class StagedFile {
 public:
  static std::expected<StagedFile, StorageError> write(const std::filesystem::path& file, ByteView bytes,
                                                       unsigned mode = 0600);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Puts the new version in place of the old one in one step and syncs the folder, so a crash
  // leaves either version, never a torn file.
  std::expected<FileStamp, StorageError> commit();
  // The same, but only when nothing exists under the name yet (`duplicate` otherwise); the
  // check and the placing are one step, safe against other threads and processes.
  std::expected<FileStamp, StorageError> commitIfAbsent();

  const std::filesystem::path& temporaryPath() const { return temporary_; }

 private:
  StagedFile(std::filesystem::path file, std::filesystem::path temporary, FileStamp stamp)
      : file_(std::move(file)), temporary_(std::move(temporary)), stamp_(stamp) {}
  void discard();

  std::filesystem::path file_;
  std::filesystem::path temporary_;
  FileStamp stamp_;
  bool pending_ = true;
};

struct AtomicFile {
  static constexpr std::size_t kDefaultReadLimit = std::size_t{64} << 20;

  // Replaces the file's content atomically (temporary file, fsync, rename, folder fsync); the
  // file gets `mode` whatever the umask. The folder must exist.
  static std::expected<FileStamp, StorageError> write(const std::filesystem::path& file, ByteView bytes,
                                                      unsigned mode = 0600);
  // Creates the file atomically; `duplicate` when it exists already.
  static std::expected<FileStamp, StorageError> create(const std::filesystem::path& file, ByteView bytes,
                                                       unsigned mode = 0600);
  // The whole file; `notFound` when it does not exist, `tooLarge` above `limit` bytes.
  static std::expected<Bytes, StorageError> read(const std::filesystem::path& file,
                                                 std::size_t limit = kDefaultReadLimit,
                                                 FileStamp* stamp = nullptr);
  // The file's current stamp, or nullopt when there is no file.
  static std::expected<std::optional<FileStamp>, StorageError> stamp(const std::filesystem::path& file);

  // Whether a folder entry is a temporary of an unfinished write (left by a crash); readers of
  // a folder skip these.
  static bool isTemporaryName(std::string_view leaf);
};

}  // namespace tavrel

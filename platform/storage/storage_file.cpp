#include "platform/storage/storage_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tavrel {
namespace {

std::unexpected<StorageError> lastError() { return std::unexpected(StorageError::fromErrno(errno)); }

FileInfo::Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileInfo::Kind::regular;
  if (S_ISDIR(mode)) return FileInfo::Kind::folder;
  if (S_ISLNK(mode)) return FileInfo::Kind::link;
  return FileInfo::Kind::other;
}

}  // namespace

namespace storage_detail {

FileInfo fileInfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.mode = static_cast<std::uint32_t>(st.st_mode);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return info;
}

}  // namespace storage_detail

std::optional<FileInfo> FileInfo::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return storage_detail::fileInfoOf(st);
}

std::optional<double> FileInfo::creationTime(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) {
    return std::nullopt;
  }
  const statx_timestamp* stamp = nullptr;
  if (info.stx_mask & STATX_BTIME) {
    stamp = &info.stx_btime;
  } else if (info.stx_mask & STATX_MTIME) {
    stamp = &info.stx_mtime;
  } else {
    return std::nullopt;
  }
  return static_cast<double>(stamp->tv_sec) + static_cast<double>(stamp->tv_nsec) / 1e9;
}

StorageFile::StorageFile(StorageFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StorageFile& StorageFile::operator=(StorageFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StorageFile::~StorageFile() {
  // A failure to close here is of no use to anyone: callers that care call close().
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StorageFile, StorageError> StorageFile::openWith(const std::filesystem::path& path, int flags,
                                                               unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return lastError();
  return StorageFile(fd);
}

std::expected<StorageFile, StorageError> StorageFile::openForReading(const std::filesystem::path& path) {
  return openWith(path, O_RDONLY, 0);
}

std::expected<StorageFile, StorageError> StorageFile::openForUpdate(const std::filesystem::path& path) {
  return openWith(path, O_RDWR, 0);
}

std::expected<StorageFile, StorageError> StorageFile::create(const std::filesystem::path& path, unsigned mode) {
  return openWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

std::expected<StorageFile, StorageError> StorageFile::createNew(const std::filesystem::path& path, unsigned mode) {
  return openWith(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

std::expected<std::size_t, StorageError> StorageFile::readRaw(void* data, std::size_t size,
                                                              std::int64_t offset) const {
  if (fd_ < 0) return std::unexpected(StorageError::fromErrno(EBADF));
  for (;;) {
    const ssize_t n = offset < 0 ? ::read(fd_, data, size) : ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return lastError();
  }
}

std::expected<void, StorageError> StorageFile::writeRaw(const void* data, std::size_t size, std::int64_t offset) {
  if (fd_ < 0) return std::unexpected(StorageError::fromErrno(EBADF));
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = offset < 0 ? ::write(fd_, bytes + done, size - done)
                                 : ::pwrite(fd_, bytes + done, size - done,
                                            static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return std::unexpected(StorageError::fromErrno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, StorageError> StorageFile::truncate(std::int64_t size) {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return lastError();
  }
}

std::expected<void, StorageError> StorageFile::sync() {
  for (;;) {
    if (::fsync(fd_) == 0) return {};
    if (errno != EINTR) return lastError();
  }
}

std::expected<void, StorageError> StorageFile::writeBack(std::int64_t offset, std::int64_t length, bool wait) {
  const unsigned flags = wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
                              : SYNC_FILE_RANGE_WRITE;
  for (;;) {
    if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), flags) == 0) return {};
    if (errno == ESPIPE || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) {
      return std::unexpected(StorageError{StorageError::Code::invalidValue, errno});
    }
    if (errno != EINTR) return lastError();
  }
}

std::expected<FileInfo, StorageError> StorageFile::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lastError();
  return storage_detail::fileInfoOf(st);
}

std::expected<void, StorageError> StorageFile::setMode(unsigned mode) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return {};
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return lastError();
  return {};
}

std::expected<void, StorageError> StorageFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return lastError();
  return {};
}

std::expected<void, StorageError> StorageFile::setExtendedAttribute(const std::filesystem::path& path,
                                                                    std::string_view name, std::string_view value) {
  if (::setxattr(path.c_str(), std::string(name).c_str(), value.data(), value.size(), 0) != 0) return lastError();
  return {};
}

}  // namespace tavrel

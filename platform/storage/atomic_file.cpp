#include "platform/storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace tavrel {
namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

std::unexpected<StorageError> failure(int error) { return std::unexpected(StorageError::fromErrno(error)); }

FileStamp stampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The rename is only durable once the folder's entry list reaches the disk. File systems that
// cannot sync a folder say so with an error that changes nothing about what is visible.
void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<StagedFile, StorageError> StagedFile::write(const std::filesystem::path& file, ByteView bytes,
                                                          unsigned mode) {
  std::string name = (folderOf(file) / ("." + file.filename().string() + std::string(kTemporaryMarker) + "XXXXXX"));
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure(errno);

  struct stat st {};
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0 &&
            ::fstat(fd, &st) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(name.c_str());
    return failure(error);
  }
  return StagedFile(file, name, stampOf(st));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)), temporary_(std::move(other.temporary_)), stamp_(other.stamp_),
      pending_(std::exchange(other.pending_, false)) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (pending_) ::unlink(temporary_.c_str());
  pending_ = false;
}

std::expected<FileStamp, StorageError> StagedFile::commit() {
  if (!pending_) return failure(ENOENT);
  if (::rename(temporary_.c_str(), file_.c_str()) != 0) {
    int error = errno;
    discard();
    return failure(error);
  }
  pending_ = false;
  syncFolder(folderOf(file_));
  return stamp_;
}

std::expected<FileStamp, StorageError> StagedFile::commitIfAbsent() {
  if (!pending_) return failure(ENOENT);
  // A hard link is created only where no entry exists: check and create in one step.
  if (::link(temporary_.c_str(), file_.c_str()) == 0) {
    discard();
    syncFolder(folderOf(file_));
    return stamp_;
  }
  int error = errno;
  if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) {
    // File systems without hard links: the check and the rename are two steps there.
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0) {
      discard();
      return failure(EEXIST);
    }
    return commit();
  }
  discard();
  return failure(error);
}

std::expected<FileStamp, StorageError> AtomicFile::write(const std::filesystem::path& file, ByteView bytes,
                                                         unsigned mode) {
  auto staged = StagedFile::write(file, bytes, mode);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

std::expected<FileStamp, StorageError> AtomicFile::create(const std::filesystem::path& file, ByteView bytes,
                                                          unsigned mode) {
  auto staged = StagedFile::write(file, bytes, mode);
  if (!staged) return std::unexpected(staged.error());
  return staged->commitIfAbsent();
}

std::expected<Bytes, StorageError> AtomicFile::read(const std::filesystem::path& file, std::size_t limit,
                                                    FileStamp* stamp) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(StorageError{StorageError::Code::tooLarge});
  if (stamp) *stamp = stampOf(st);

  // Sized once from the file's length, so the buffer is never reallocated (and never leaves
  // stray copies of a secret behind) unless the file grows while being read.
  Bytes bytes(static_cast<std::size_t>(st.st_size));
  auto readSome = [fd](std::uint8_t* into, std::size_t count) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, into, count);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = readSome(bytes.data() + done, bytes.size() - done);
    if (n < 0) return failure(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  for (std::uint8_t chunk[4096];;) {
    ssize_t n = readSome(chunk, sizeof chunk);
    if (n < 0) return failure(errno);
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(StorageError{StorageError::Code::tooLarge});
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::expected<std::optional<FileStamp>, StorageError> AtomicFile::stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>();
    return failure(errno);
  }
  return std::optional<FileStamp>(stampOf(st));
}

bool AtomicFile::isTemporaryName(std::string_view leaf) {
  return leaf.size() > 1 && leaf.front() == '.' && leaf.find(kTemporaryMarker) != std::string_view::npos;
}

}  // namespace tavrel

#include "platform/storage/confined_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace tavrel {
namespace storage_detail {
FileInfo fileInfoOf(const struct stat& st);
}  // namespace storage_detail

namespace {

std::unexpected<std::error_code> lastError() {
  return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
}

constexpr int kOpenFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int openBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = kOpenFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

int openNoLinks(int root, const std::string& relative) {
  Descriptor directory(::dup(root));
  std::size_t start = 0;
  while (directory) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return ::openat(directory.get(), part.c_str(), kOpenFileFlags | O_NOFOLLOW);
    directory = Descriptor(::openat(directory.get(), part.c_str(), kOpenFolderFlags));
    start = slash + 1;
  }
  return -1;
}

}  // namespace

std::expected<ConfinedFolder, std::error_code> ConfinedFolder::openRoot(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  return ConfinedFolder(fd);
}

ConfinedFolder::ConfinedFolder(ConfinedFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfinedFolder& ConfinedFolder::operator=(ConfinedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConfinedFolder::~ConfinedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileInfo, std::error_code> ConfinedFolder::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lastError();
  return storage_detail::fileInfoOf(st);
}

std::expected<std::vector<std::string>, std::error_code> ConfinedFolder::list() const {
  Descriptor copy(::dup(fd_));
  if (!copy) return lastError();
  DIR* stream = ::fdopendir(copy.get());
  if (!stream) return lastError();
  copy.release();  // the stream owns it now
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> guard(stream);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view leaf = entry->d_name;
    if (leaf != "." && leaf != "..") names.emplace_back(leaf);
    errno = 0;
  }
  if (errno != 0) return lastError();
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<FileInfo, std::error_code> ConfinedFolder::entryInfo(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  return storage_detail::fileInfoOf(st);
}

std::expected<ConfinedFolder, std::error_code> ConfinedFolder::openFolder(const std::string& name) const {
  const int fd = ::openat(fd_, name.c_str(), kOpenFolderFlags);
  if (fd < 0) return lastError();
  return ConfinedFolder(fd);
}

std::expected<StorageFile, std::error_code> ConfinedFolder::openFile(const std::string& relative, Links links) const {
  const int fd = links == Links::beneath ? openBeneath(fd_, relative) : openNoLinks(fd_, relative);
  if (fd < 0) return lastError();
  return StorageFile(fd);
}

}  // namespace tavrel

// FileDropOutbox::zipDirectory: one ZIP archive of a folder, written with libzip.
//
// The folder is walked through directory descriptors, never by path, and every file is opened
// beneath the folder's own descriptor: a symbolic link is followed only when the kernel can
// resolve it without leaving the folder (openat2 RESOLVE_BENEATH), and only to a regular file,
// so neither a planted link nor a link swapped in during the walk can pull an outside file
// into the archive. Files are opened one at a time while the archive is written.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/models/file_drop_outbox.h"
#include "core/models/file_drop_sanitizer.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

class ArchiveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int code) const override {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
};

std::error_code errorOf(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return {zip_error_code_system(error), std::generic_category()};
  }
  return {zip_error_code_zip(error), fileDropArchiveCategory()};
}

std::error_code lastError() { return {errno ? errno : EIO, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr int kOpenFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `relative` below `root` following symbolic links only while they stay below it.
// -1 with errno ENOSYS where the kernel cannot promise that.
int openBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = kOpenFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// Opens `relative` below `root` without following any symbolic link on the way.
int openNoLinks(int root, const std::string& relative) {
  FileDescriptor directory(::dup(root));
  std::size_t start = 0;
  while (directory) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return ::openat(directory.get(), part.c_str(), kOpenFileFlags | O_NOFOLLOW);
    const int next = ::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    directory = FileDescriptor(next);
    start = slash + 1;
  }
  return -1;
}

// One file of the archive, read only while the archive is written. It must still be the file
// the walk saw (same device and inode); it is read up to the size the walk saw, and a file
// that shrank in the meantime fails the archive rather than leaving a short entry.
struct FileEntry {
  int root = -1;  // borrowed; open until the archive is closed
  std::string relative;
  bool throughLink = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  time_t modified = 0;

  FileDescriptor fd;
  std::uint64_t remaining = 0;
  zip_error_t error{};

  zip_int64_t fail(int zipCode, int systemCode) {
    zip_error_set(&error, zipCode, systemCode);
    return -1;
  }

  zip_int64_t open() {
    fd = FileDescriptor(throughLink ? openBeneath(root, relative) : openNoLinks(root, relative));
    if (!fd) return fail(ZIP_ER_OPEN, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(ZIP_ER_OPEN, errno);
    if (!S_ISREG(info.st_mode) || info.st_dev != device || info.st_ino != inode) return fail(ZIP_ER_CHANGED, 0);
    remaining = size;
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    auto* out = static_cast<char*>(data);
    zip_uint64_t done = 0;
    while (done < length && remaining > 0) {
      const auto chunk = static_cast<std::size_t>(std::min<zip_uint64_t>(length - done, remaining));
      const ssize_t n = ::read(fd.get(), out + done, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ZIP_ER_READ, errno);
      if (n == 0) return fail(ZIP_ER_CHANGED, 0);
      done += static_cast<zip_uint64_t>(n);
      remaining -= static_cast<zip_uint64_t>(n);
    }
    return static_cast<zip_int64_t>(done);
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<FileEntry*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN: return self->open();
      case ZIP_SOURCE_READ: return self->read(data, length);
      case ZIP_SOURCE_CLOSE: self->fd.reset(); return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        stat->size = self->size;
        stat->mtime = self->modified;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

zip_uint32_t unixAttributes(mode_t mode) { return zip_uint32_t((mode & S_IFMT) | (mode & 0777)) << 16; }

class ArchiveWriter {
 public:
  ArchiveWriter(zip_t* archive, int root, std::string top) : archive_(archive), root_(root), top_(std::move(top)) {}

  std::expected<void, std::error_code> addFolder(int directory, const std::string& relative, const struct stat& info) {
    const std::string name = relative.empty() ? top_ : top_ + "/" + relative;
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return std::unexpected(errorOf(zip_get_error(archive_)));
    setAttributes(index, info);

    std::vector<std::string> names;
    if (auto listed = list(directory, names); !listed) return listed;
    for (const auto& leaf : names) {
      const std::string child = relative.empty() ? leaf : relative + "/" + leaf;
      struct stat entry {};
      if (::fstatat(directory, leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(lastError());
      std::expected<void, std::error_code> added;
      if (S_ISDIR(entry.st_mode)) {
        FileDescriptor sub(::openat(directory, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return std::unexpected(lastError());
        added = addFolder(sub.get(), child, entry);
      } else if (S_ISREG(entry.st_mode)) {
        added = addFile(child, entry, false);
      } else if (S_ISLNK(entry.st_mode)) {
        added = addLinkedFile(child);
      }
      // Sockets, pipes and devices have no content to pack.
      if (!added) return added;
    }
    return {};
  }

 private:
  static std::expected<void, std::error_code> list(int directory, std::vector<std::string>& names) {
    const int copy = ::dup(directory);
    if (copy < 0) return std::unexpected(lastError());
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
      ::close(copy);
      return std::unexpected(lastError());
    }
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> guard(stream);
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view leaf = entry->d_name;
      if (leaf != "." && leaf != "..") names.emplace_back(leaf);
      errno = 0;
    }
    if (errno != 0) return std::unexpected(lastError());
    std::sort(names.begin(), names.end());
    return {};
  }

  // A link goes in as the file it names when that file lies inside the folder; any other
  // link (outside, dangling, to a folder, or a kernel that cannot check) is left out.
  std::expected<void, std::error_code> addLinkedFile(const std::string& relative) {
    FileDescriptor target(openBeneath(root_, relative));
    if (!target) return {};
    struct stat info {};
    if (::fstat(target.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return addFile(relative, info, true);
  }

  std::expected<void, std::error_code> addFile(const std::string& relative, const struct stat& info, bool throughLink) {
    auto* entry = new FileEntry;
    entry->root = root_;
    entry->relative = relative;
    entry->throughLink = throughLink;
    entry->device = info.st_dev;
    entry->inode = info.st_ino;
    entry->size = static_cast<std::uint64_t>(info.st_size);
    entry->modified = info.st_mtime;
    zip_error_init(&entry->error);
    zip_source_t* source = zip_source_function(archive_, &FileEntry::callback, entry);
    if (!source) {
      zip_error_fini(&entry->error);
      delete entry;
      return std::unexpected(errorOf(zip_get_error(archive_)));
    }
    const std::string name = top_ + "/" + relative;
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(errorOf(zip_get_error(archive_)));
    }
    setAttributes(index, info);
    return {};
  }

  void setAttributes(zip_int64_t index, const struct stat& info) {
    const auto entry = static_cast<zip_uint64_t>(index);
    zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, unixAttributes(info.st_mode));
    zip_file_set_mtime(archive_, entry, info.st_mtime, 0);
  }

  zip_t* archive_;
  int root_;
  std::string top_;
};

// The folder's name as the caller gave it ("a/b/" gives "b").
std::string leafName(const fs::path& directory) {
  std::error_code error;
  fs::path path = fs::absolute(directory, error);
  if (error) path = directory;
  path = path.lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  return path.filename().string();
}

}  // namespace

const std::error_category& fileDropArchiveCategory() {
  static const ArchiveCategory category;
  return category;
}

std::expected<fs::path, std::error_code> FileDropOutbox::zipDirectory(const fs::path& directory,
                                                                      const fs::path& folder,
                                                                      std::optional<std::string> topName) {
  FileDescriptor root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(lastError());
  struct stat info {};
  if (::fstat(root.get(), &info) != 0) return std::unexpected(lastError());

  const fs::path archivePath = folder / (file_drop_detail::makeRandomUuid().uuidString() + ".zip");
  int openError = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, openError);
    const auto code = errorOf(&error);
    zip_error_fini(&error);
    return std::unexpected(code);
  }

  // Entry names are what the receiver unpacks to: the top one is always one safe leaf name.
  ArchiveWriter writer(archive, root.get(), FileDropSanitizer::sanitize(topName ? *topName : leafName(directory)));
  if (auto added = writer.addFolder(root.get(), "", info); !added) {
    zip_discard(archive);
    return std::unexpected(added.error());
  }
  // libzip writes a temporary file beside the archive and renames it into place only when
  // everything was written.
  if (zip_close(archive) != 0) {
    const auto code = errorOf(zip_get_error(archive));
    zip_discard(archive);
    return std::unexpected(code);
  }
  return archivePath;
}

}  // namespace tavrel

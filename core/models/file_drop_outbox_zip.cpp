// FileDropOutbox::zipDirectory: one ZIP archive of a folder, written with libzip.
//
// The folder is walked as a ConfinedFolder, never by path, and every file is opened beneath
// the folder itself: a symbolic link is followed only when the kernel can resolve it without
// leaving the folder, and only to a regular file, so neither a planted link nor a link swapped
// in during the walk can pull an outside file into the archive. Files are opened one at a time
// while the archive is written.

#include <zip.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/models/file_drop_outbox.h"
#include "core/models/file_drop_sanitizer.h"
#include "platform/storage/confined_folder.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Our own code beside libzip's.
constexpr int kTooLarge = 1000;

class ArchiveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int code) const override {
    if (code == kTooLarge) return "the folder holds more than one archive may";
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

// One file of the archive, read only while the archive is written. It must still be the file
// the walk saw (same device and inode); it is read up to the size the walk saw, and a file
// that shrank in the meantime fails the archive rather than leaving a short entry.
struct FileEntry {
  const ConfinedFolder* root = nullptr;  // borrowed; open until the archive is closed
  std::string relative;
  bool throughLink = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  time_t modified = 0;

  StorageFile file;
  std::uint64_t remaining = 0;
  zip_error_t error{};

  zip_int64_t fail(int zipCode, int systemCode) {
    zip_error_set(&error, zipCode, systemCode);
    return -1;
  }

  zip_int64_t open() {
    auto opened =
        root->openFile(relative, throughLink ? ConfinedFolder::Links::beneath : ConfinedFolder::Links::none);
    if (!opened) return fail(ZIP_ER_OPEN, opened.error().value());
    file = std::move(*opened);
    const auto info = file.info();
    if (!info) return fail(ZIP_ER_OPEN, info.error().systemError);
    if (info->kind != FileInfo::Kind::regular || info->device != device || info->inode != inode)
      return fail(ZIP_ER_CHANGED, 0);
    remaining = size;
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    // At the end: a file that grew since the walk is not packed cut short.
    if (remaining == 0) {
      char extra = 0;
      const auto n = file.read(std::span(&extra, 1));
      if (!n) return fail(ZIP_ER_READ, n.error().systemError);
      return *n == 0 ? 0 : fail(ZIP_ER_CHANGED, 0);
    }
    auto* out = static_cast<char*>(data);
    zip_uint64_t done = 0;
    while (done < length && remaining > 0) {
      const auto chunk = static_cast<std::size_t>(std::min<zip_uint64_t>(length - done, remaining));
      const auto n = file.read(std::span(out + done, chunk));
      if (!n) return fail(ZIP_ER_READ, n.error().systemError);
      if (*n == 0) return fail(ZIP_ER_CHANGED, 0);
      done += static_cast<zip_uint64_t>(*n);
      remaining -= static_cast<zip_uint64_t>(*n);
    }
    return static_cast<zip_int64_t>(done);
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<FileEntry*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN: return self->open();
      case ZIP_SOURCE_READ: return self->read(data, length);
      case ZIP_SOURCE_CLOSE: self->file = StorageFile(); return 0;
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

// The file type and permission bits of a POSIX mode, as ZIP's Unix attributes carry them.
constexpr std::uint32_t kFileTypeBits = 0170000;
zip_uint32_t unixAttributes(std::uint32_t mode) { return zip_uint32_t((mode & kFileTypeBits) | (mode & 0777)) << 16; }

class ArchiveWriter {
 public:
  ArchiveWriter(zip_t* archive, const ConfinedFolder& root, std::string top, const ZipDirectoryOptions& options)
      : archive_(archive), root_(root), top_(std::move(top)), options_(options) {}

  std::uint64_t entries() const { return entries_; }
  std::uint64_t contentBytes() const { return contentBytes_; }

  std::expected<void, std::error_code> addFolder(const ConfinedFolder& directory, const std::string& relative,
                                                 const FileInfo& info, int depth = 0) {
    if (depth > options_.maxDepth) return std::unexpected(fileDropArchiveTooLarge());
    if (auto counted = count(0); !counted) return counted;
    const std::string name = relative.empty() ? top_ : top_ + "/" + relative;
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return std::unexpected(errorOf(zip_get_error(archive_)));
    setAttributes(index, info);

    const auto names = directory.list();
    if (!names) return std::unexpected(names.error());
    for (const auto& leaf : *names) {
      const std::string child = relative.empty() ? leaf : relative + "/" + leaf;
      const auto entry = directory.entryInfo(leaf);
      if (!entry) return std::unexpected(entry.error());
      std::expected<void, std::error_code> added;
      if (entry->kind == FileInfo::Kind::folder) {
        auto sub = directory.openFolder(leaf);
        if (!sub) return std::unexpected(sub.error());
        added = addFolder(*sub, child, *entry, depth + 1);
      } else if (entry->kind == FileInfo::Kind::regular) {
        added = addFile(child, *entry, false);
      } else if (entry->kind == FileInfo::Kind::link) {
        added = addLinkedFile(child);
      }
      // Sockets, pipes and devices have no content to pack.
      if (!added) return added;
    }
    return {};
  }

 private:
  std::expected<void, std::error_code> count(std::uint64_t bytes) {
    ++entries_;
    contentBytes_ += bytes;
    if (entries_ > options_.maxEntries || contentBytes_ > options_.maxContentBytes) {
      return std::unexpected(fileDropArchiveTooLarge());
    }
    return {};
  }

  // A link goes in as the file it names when that file lies inside the folder; any other
  // link (outside, dangling, to a folder, or a kernel that cannot check) is left out.
  std::expected<void, std::error_code> addLinkedFile(const std::string& relative) {
    const auto target = root_.openFile(relative, ConfinedFolder::Links::beneath);
    if (!target) return {};
    const auto info = target->info();
    if (!info || info->kind != FileInfo::Kind::regular) return {};
    return addFile(relative, *info, true);
  }

  std::expected<void, std::error_code> addFile(const std::string& relative, const FileInfo& info, bool throughLink) {
    if (auto counted = count(info.size); !counted) return counted;
    auto* entry = new FileEntry;
    entry->root = &root_;
    entry->relative = relative;
    entry->throughLink = throughLink;
    entry->device = info.device;
    entry->inode = info.inode;
    entry->size = info.size;
    entry->modified = static_cast<time_t>(info.modifiedSeconds);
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

  void setAttributes(zip_int64_t index, const FileInfo& info) {
    const auto entry = static_cast<zip_uint64_t>(index);
    zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, unixAttributes(info.mode));
    zip_file_set_mtime(archive_, entry, static_cast<time_t>(info.modifiedSeconds), 0);
  }

  zip_t* archive_;
  const ConfinedFolder& root_;
  std::string top_;
  const ZipDirectoryOptions& options_;
  std::uint64_t entries_ = 0;
  std::uint64_t contentBytes_ = 0;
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

std::error_code fileDropArchiveTooLarge() { return {kTooLarge, fileDropArchiveCategory()}; }

std::expected<fs::path, std::error_code> FileDropOutbox::zipDirectory(const fs::path& directory,
                                                                      const fs::path& folder,
                                                                      std::optional<std::string> topName) {
  ZipDirectoryOptions options;
  options.topName = std::move(topName);
  return zipDirectory(directory, folder, options);
}

std::expected<fs::path, std::error_code> FileDropOutbox::zipDirectory(const fs::path& directory,
                                                                      const fs::path& folder,
                                                                      const ZipDirectoryOptions& options) {
  const std::optional<std::string>& topName = options.topName;
  const auto root = ConfinedFolder::openRoot(directory);
  if (!root) return std::unexpected(root.error());
  const auto info = root->info();
  if (!info) return std::unexpected(info.error());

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
  ArchiveWriter writer(archive, *root, FileDropSanitizer::sanitize(topName ? *topName : leafName(directory)),
                       options);
  if (auto added = writer.addFolder(*root, "", *info); !added) {
    zip_discard(archive);
    return std::unexpected(added.error());
  }
  if (options.beforeWriting) {
    if (auto ready = options.beforeWriting(writer.entries(), writer.contentBytes()); !ready) {
      zip_discard(archive);
      return std::unexpected(ready.error());
    }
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

#include "host/services/folder_packer.h"

#include <zip.h>

#include <cerrno>
#include <system_error>

#include "core/models/file_drop_outbox.h"
#include "core/models/file_drop_sanitizer.h"
#include "platform/storage/file_landing.h"

namespace tavrel {

namespace {

namespace fs = std::filesystem;

FolderPackError classify(const std::error_code& error) {
  if (error == fileDropArchiveTooLarge()) return FolderPackError::tooLarge;
  if (error.category() == fileDropArchiveCategory()) {
    return error.value() == ZIP_ER_CHANGED ? FolderPackError::changed : FolderPackError::failed;
  }
  switch (error.value()) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FolderPackError::diskFull;
    case EACCES:
    case EPERM:
    case EIO:
    case ELOOP: return FolderPackError::unreadable;
    // Found by the walk, gone or no longer a folder when written.
    case ENOENT:
    case ENOTDIR: return FolderPackError::changed;
    default: return FolderPackError::failed;
  }
}

// The folder's own name ("a/b/" gives "b").
std::string leafOf(const fs::path& folder) {
  fs::path path = folder.lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  return path.filename().string();
}

}  // namespace

std::string folderPackSentence(FolderPackError error) {
  switch (error) {
    case FolderPackError::tooLarge:
      return "That folder is too large to send — it holds more than 4 GB or 65,535 items.";
    case FolderPackError::changed: return "That folder changed while it was being packed. Try again.";
    case FolderPackError::unreadable: return "Some files in that folder can’t be read.";
    case FolderPackError::diskFull: return "Not enough space on this computer to pack that folder.";
    case FolderPackError::failed: return "That folder could not be packed.";
  }
  return "That folder could not be packed.";
}

std::string folderPackDescription(FolderPackError error) {
  switch (error) {
    case FolderPackError::tooLarge: return "too large";
    case FolderPackError::changed: return "changed while packed";
    case FolderPackError::unreadable: return "unreadable";
    case FolderPackError::diskFull: return "no space";
    case FolderPackError::failed: return "failed";
  }
  return "failed";
}

PackedFolder::~PackedFolder() {
  std::error_code ignored;
  fs::remove(archive_, ignored);
}

std::expected<std::shared_ptr<PackedFolder>, FolderPackError> FolderPacker::pack(const fs::path& folder) const {
  ZipDirectoryOptions options;
  options.maxEntries = kMaxEntries;
  options.maxContentBytes = kMaxContentBytes;
  options.maxDepth = kMaxDepth;
  options.beforeWriting = [this](std::uint64_t, std::uint64_t contentBytes) -> std::expected<void, std::error_code> {
    // At worst the archive takes about as much room as what it holds.
    const auto available = FileLanding::availableBytes(temporaryFolder_);
    if (available && contentBytes > *available) return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
    if (beforeWriting) beforeWriting();
    return {};
  };
  auto archive = FileDropOutbox::zipDirectory(folder, temporaryFolder_, options);
  if (!archive) return std::unexpected(classify(archive.error()));
  return std::make_shared<PackedFolder>(*archive, FileDropSanitizer::sanitize(leafOf(folder) + ".zip"));
}

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavrel {

// Why a folder could not be packed.
enum class FolderPackError : std::uint8_t {
  tooLarge,    // more than FolderPacker's limits
  changed,     // a file changed, appeared gone or was replaced while it was packed
  unreadable,  // a file or folder in it could not be read
  diskFull,    // no room for the archive
  failed,      // anything else (the folder itself is gone, the archive cannot be written)
};

// The sentence a client shows for the error.
std::string folderPackSentence(FolderPackError error);
// A short text for the log.
std::string folderPackDescription(FolderPackError error);

// A packed folder: its archive in the private temporary folder, removed when this goes.
class PackedFolder {
 public:
  PackedFolder(std::filesystem::path archive, std::string offeredName)
      : archive_(std::move(archive)), offeredName_(std::move(offeredName)) {}
  ~PackedFolder();
  PackedFolder(const PackedFolder&) = delete;
  PackedFolder& operator=(const PackedFolder&) = delete;

  const std::filesystem::path& archive() const { return archive_; }
  // The folder's name with ".zip", as a safe leaf name.
  const std::string& offeredName() const { return offeredName_; }

 private:
  std::filesystem::path archive_;
  std::string offeredName_;
};

// Packs a folder a client asked for into one ZIP archive in a private temporary folder, the
// folder itself as the archive's top entry and every name below it relative to it. Links are
// followed only to files inside the folder; sockets, pipes and devices are left out. A folder
// past the limits (kMaxEntries entries, kMaxContentBytes of content, kMaxDepth levels) is
// refused before anything is written, as is one whose content would not fit in the free space
// there. After any failure nothing is left in the temporary folder.
//
// Blocks while it reads and writes: never on the main actor.
class FolderPacker {
 public:
  // What a ZIP archive holds without its 64-bit extension, which not every unpacker reads.
  static constexpr std::uint64_t kMaxEntries = 65'535;
  static constexpr std::uint64_t kMaxContentBytes = 0xFFFF'FFFFull;
  static constexpr int kMaxDepth = 64;

  explicit FolderPacker(std::filesystem::path temporaryFolder) : temporaryFolder_(std::move(temporaryFolder)) {}

  std::expected<std::shared_ptr<PackedFolder>, FolderPackError> pack(const std::filesystem::path& folder) const;

  // Runs after the folder has been read and before the archive is written: a test changes the
  // folder here.
  std::function<void()> beforeWriting;

 private:
  std::filesystem::path temporaryFolder_;
};

}  // namespace tavrel

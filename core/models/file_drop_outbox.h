#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "base/uuid.h"
#include "core/models/json_coding.h"

namespace tavrel {

// Where a drop was started.
enum class FileDropOrigin : std::uint8_t { shareExtension, macRow, sessionMenu, dragAndDrop };

// The stored form is the case name.
std::string_view fileDropOriginRawValue(FileDropOrigin origin);
std::optional<FileDropOrigin> fileDropOriginFromRawValue(std::string_view text);

// One staged payload of a batch.
struct FileDropItem {
  Uuid transferID;
  std::string fileName;  // already cleaned by FileDropSanitizer; ends in ".zip" for a folder
  std::int64_t byteCount = 0;
  std::optional<std::string> typeIdentifier;
  std::string payloadFileName;  // leaf name of the payload inside the batch folder

  bool operator==(const FileDropItem&) const = default;
};

// One committed batch of files meant for one Mac.
struct FileDropBatch {
  Uuid batchID;
  std::string targetEndpointID;
  std::string targetDisplayName;
  FileDropOrigin origin = FileDropOrigin::shareExtension;
  double createdAt = 0;  // seconds since 2001-01-01 UTC
  std::vector<FileDropItem> items;

  // Saturates instead of overflowing.
  std::int64_t totalBytes() const;

  bool operator==(const FileDropBatch&) const = default;
};

template <>
struct JsonCoding<FileDropItem> {
  static std::expected<FileDropItem, JsonDecodeError> decode(const nlohmann::json& value);
  static nlohmann::ordered_json encode(const FileDropItem& item);
};

// The manifest: every key but an item's "typeIdentifier" is required; an "origin" text that
// names no case reads as `shareExtension`.
template <>
struct JsonCoding<FileDropBatch> {
  static std::expected<FileDropBatch, JsonDecodeError> decode(const nlohmann::json& value);
  static nlohmann::ordered_json encode(const FileDropBatch& batch);
};

enum class FileDropOutboxError : std::uint8_t { noAppGroup, noFileRepresentation };

std::string_view errorDescription(FileDropOutboxError error);

// Why an outbox call failed: one of the outbox's own cases, or the error of the file system
// (generic category) or of the archive writer (fileDropArchiveCategory) as it was reported.
struct FileDropOutboxFailure {
  std::variant<FileDropOutboxError, std::error_code> reason;

  FileDropOutboxFailure(FileDropOutboxError error) : reason(error) {}
  FileDropOutboxFailure(std::error_code error) : reason(error) {}

  std::string description() const;
  bool operator==(const FileDropOutboxFailure&) const = default;
};

// Errors of the ZIP writer (libzip's codes) that are not system errors.
const std::error_category& fileDropArchiveCategory();
// A folder that holds more than its archive may (ZipDirectoryOptions).
std::error_code fileDropArchiveTooLarge();

// How FileDropOutbox::zipDirectory packs a folder.
struct ZipDirectoryOptions {
  // The archive's top entry's name; none: the folder's own.
  std::optional<std::string> topName;
  // The walk stops with fileDropArchiveTooLarge() once the archive would hold more entries
  // (folders count), more bytes of file content or folders nested deeper below the top.
  std::uint64_t maxEntries = UINT64_MAX;
  std::uint64_t maxContentBytes = UINT64_MAX;
  int maxDepth = 256;
  // Called once the walk is done and before anything is written, with the number of entries
  // and of content bytes to pack; an error ends the packing with it.
  std::function<std::expected<void, std::error_code>(std::uint64_t entries, std::uint64_t contentBytes)> beforeWriting;
};

// A source of one shared or dragged item that hands it over as a temporary file.
class FileDropItemProvider {
 public:
  // Called once, on any thread, with the file (or folder) or an error. The file need exist
  // only until the callback returns.
  using FileCallback =
      std::move_only_function<void(std::optional<std::filesystem::path> file, std::optional<std::error_code> error)>;

  virtual ~FileDropItemProvider() = default;
  virtual std::optional<std::string> suggestedName() const = 0;
  virtual void loadFileRepresentation(std::string_view typeIdentifier, FileCallback done) = 0;
};

// The on-disk queue of files to hand to a Mac, in the app group's Outbox folder:
//   Outbox/<BATCH-ID>/<PAYLOAD-UUID>[.zip] ... manifest.json
// Any process of the app group co-operates through the folder alone: a batch becomes visible
// to `pendingBatches` only when `commit` has put its whole manifest in place.
struct FileDropOutbox {
  using Result = std::expected<FileDropItem, FileDropOutboxFailure>;

  // The one item (or failure) of a provider's load. An answer that never comes, because the
  // provider dropped its callback, is `noFileRepresentation`.
  struct StagingLoad {
    FirstAnswer<Result> answer{Result(std::unexpected(FileDropOutboxError::noFileRepresentation))};
    // Awaits the answer (once: the answer has one consumer).
    Task<Result> value() const;
  };

  static constexpr std::string_view manifestFileName = "manifest.json";

  // Outbox/<batch ID text>, or nothing without the app group. Creates nothing.
  static std::optional<std::filesystem::path> batchDirectory(const Uuid& batchID);
  // Creates the batch folder with its missing parents; an existing one is no error.
  static std::expected<std::filesystem::path, FileDropOutboxFailure> makeBatchDirectory(const Uuid& batchID);

  // Copies a file or folder into `directory` as a payload (a folder becomes a ZIP archive).
  static Result stage(const std::filesystem::path& source, const std::filesystem::path& directory);
  // Starts loading the provider's file of `typeIdentifier`; all file work happens in the
  // provider's callback, on its thread.
  static StagingLoad beginStaging(FileDropItemProvider& provider, std::string_view typeIdentifier,
                                  const std::filesystem::path& directory);
  static Task<Result> stage(FileDropItemProvider& provider, std::string typeIdentifier,
                            std::filesystem::path directory);

  // Writes the manifest atomically into the existing batch folder.
  static std::expected<void, FileDropOutboxFailure> commit(const FileDropBatch& batch);
  // Every batch whose manifest reads, oldest first (ties keep the folder's listing order).
  static std::vector<FileDropBatch> pendingBatches();
  static std::optional<FileDropBatch> batch(const Uuid& batchID);
  // The batch folder plus the item's payload name; nothing without the app group, or when the
  // stored payload name is not a plain leaf name (a manifest could name "../x").
  static std::optional<std::filesystem::path> payloadURL(const FileDropBatch& batch, const FileDropItem& item);
  static void remove(const Uuid& batchID);
  // Deletes every Outbox entry created more than `seconds` before `clock`'s now. An entry's
  // creation date is its birth time, or its modification time where the file system keeps no
  // birth time; an entry with neither is kept.
  static void sweepStale(double seconds, const Clock& clock = Clock::system());

  // Packs `directory` into "<UUID>.zip" inside `folder` and gives the archive's path. The
  // archive's top entry is the folder, under `topName` when one is given (a staged copy has a
  // made-up name), else under its own name. Symbolic links are followed only to files that lie
  // inside `directory`; other links, and special files, are left out. The source is left
  // untouched.
  static std::expected<std::filesystem::path, std::error_code> zipDirectory(
      const std::filesystem::path& directory, const std::filesystem::path& folder,
      std::optional<std::string> topName = std::nullopt);
  // The same within `options`. A file that is gone, replaced, shorter or longer when it is
  // written than the walk found it fails the archive with ZIP_ER_CHANGED (or the system's
  // error); nothing is left in `folder` after any failure.
  static std::expected<std::filesystem::path, std::error_code> zipDirectory(const std::filesystem::path& directory,
                                                                           const std::filesystem::path& folder,
                                                                           const ZipDirectoryOptions& options);

  FileDropOutbox() = delete;
};

namespace file_drop_detail {
// A fresh random (version 4) identifier for payload and archive names.
Uuid makeRandomUuid();
}  // namespace file_drop_detail

}  // namespace tavrel

#include "core/models/file_drop_outbox.h"


#include <algorithm>
#include <limits>
#include <random>

#include "base/crypto/random.h"
#include "core/models/file_drop_sanitizer.h"
#include "core/models/tavrel_shared_container.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/file_info.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// A manifest is a few hundred bytes per item; anything this large is not one of ours.
constexpr std::size_t kManifestReadLimit = std::size_t{4} << 20;

constexpr std::string_view kOriginNames[] = {"shareExtension", "macRow", "sessionMenu", "dragAndDrop"};

using file_drop_detail::makeRandomUuid;

std::error_code systemError(int error) { return {error ? error : EIO, std::generic_category()}; }

// The last component of a path as a user would name it: "a/b/" and "a/b/." give "b".
std::string leafName(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  return absolute.filename().string();
}

bool isPlainLeaf(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Copies a folder tree entry by entry. Links are copied as links, never followed, so nothing
// outside the folder is copied (the archive writer later follows only those that stay
// inside); sockets, pipes and devices have no content and are left out.
std::expected<void, std::error_code> copyTree(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directory(destination, source, error);
  if (error) return std::unexpected(error);
  fs::recursive_directory_iterator it(source, error), end;
  for (; !error && it != end; it.increment(error)) {
    // Lexically: resolving the entry would follow a link out of the folder.
    const fs::path target = destination / it->path().lexically_relative(source);
    const auto status = it->symlink_status(error);
    if (error) break;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, error);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, it->path(), error);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, error);
    }
  }
  if (error) return std::unexpected(error);
  return {};
}

// Copies a file or a folder. The source itself is resolved: a link to a folder means the folder.
std::expected<void, std::error_code> copyItem(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  const fs::path real = fs::canonical(source, error);
  if (error) return std::unexpected(error);
  if (fs::is_directory(real, error)) return copyTree(real, destination);
  if (!error) fs::copy_file(real, destination, error);
  if (error) return std::unexpected(error);
  return {};
}

struct Packaged {
  fs::path url;
  std::string name;
};

// A staged folder travels as one ZIP archive beside it; the copied folder then goes.
std::expected<Packaged, std::error_code> package(const fs::path& url, const std::string& name) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(url, error))) return Packaged{url, name};
  // The copy has a made-up name; the archive unpacks under the item's own.
  auto archive = FileDropOutbox::zipDirectory(url, url.parent_path(), name);
  if (!archive) return std::unexpected(archive.error());
  fs::remove_all(url, error);
  return Packaged{*archive, name + ".zip"};
}

FileDropItem makeItem(const Packaged& packaged, std::optional<std::string> typeIdentifier) {
  std::error_code error;
  const auto size = fs::file_size(packaged.url, error);
  FileDropItem item;
  item.transferID = makeRandomUuid();
  item.fileName = FileDropSanitizer::sanitize(packaged.name);
  item.byteCount = error || size > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(size);
  item.typeIdentifier = std::move(typeIdentifier);
  item.payloadFileName = packaged.url.filename().string();
  return item;
}

// Seconds since 2001 of the entry's birth, or of its last change where the file system keeps
// no birth time (never earlier than the birth, so nothing goes before its time).
std::optional<double> creationDate(const fs::path& entry) {
  const auto created = FileInfo::creationTime(entry);
  if (!created) return std::nullopt;
  return *created - kReferenceDateOffset;
}

Task<FileDropOutbox::Result> awaitAnswer(FirstAnswer<FileDropOutbox::Result> answer) { co_return co_await answer; }

}  // namespace

Uuid file_drop_detail::makeRandomUuid() {
  Uuid id;
  if (!crypto::fillRandom(id.bytes)) {
    // Only a name, never a secret: any source of distinct values will do.
    std::random_device device;
    for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(device());
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string_view fileDropOriginRawValue(FileDropOrigin origin) {
  return kOriginNames[static_cast<std::size_t>(origin)];
}

std::optional<FileDropOrigin> fileDropOriginFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kOriginNames); ++i) {
    if (kOriginNames[i] == text) return static_cast<FileDropOrigin>(i);
  }
  return std::nullopt;
}

std::int64_t FileDropBatch::totalBytes() const {
  std::int64_t total = 0;
  for (const auto& item : items) {
    if (__builtin_add_overflow(total, item.byteCount, &total)) {
      return item.byteCount < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
  }
  return total;
}

std::expected<FileDropItem, JsonDecodeError> JsonCoding<FileDropItem>::decode(const nlohmann::json& value) {
  JsonFields fields(value);
  FileDropItem item{fields.required<Uuid>("transferID"), fields.required<std::string>("fileName"),
                    fields.required<std::int64_t>("byteCount"), fields.optional<std::string>("typeIdentifier"),
                    fields.required<std::string>("payloadFileName")};
  return fields.finish(std::move(item));
}

nlohmann::ordered_json JsonCoding<FileDropItem>::encode(const FileDropItem& item) {
  return JsonObjectWriter()
      .put("transferID", item.transferID)
      .put("fileName", item.fileName)
      .put("byteCount", item.byteCount)
      .putIfPresent("typeIdentifier", item.typeIdentifier)
      .put("payloadFileName", item.payloadFileName)
      .take();
}

std::expected<FileDropBatch, JsonDecodeError> JsonCoding<FileDropBatch>::decode(const nlohmann::json& value) {
  JsonFields fields(value);
  FileDropBatch batch;
  batch.batchID = fields.required<Uuid>("batchID");
  batch.targetEndpointID = fields.required<std::string>("targetEndpointID");
  batch.targetDisplayName = fields.required<std::string>("targetDisplayName");
  // A case a newer build added reads as the first one rather than losing the batch.
  const auto origin = fields.required<std::string>("origin");
  batch.origin = fileDropOriginFromRawValue(origin).value_or(FileDropOrigin::shareExtension);
  batch.createdAt = fields.required<double>("createdAt");
  batch.items = fields.required<std::vector<FileDropItem>>("items");
  return fields.finish(std::move(batch));
}

nlohmann::ordered_json JsonCoding<FileDropBatch>::encode(const FileDropBatch& batch) {
  return JsonObjectWriter()
      .put("batchID", batch.batchID)
      .put("targetEndpointID", batch.targetEndpointID)
      .put("targetDisplayName", batch.targetDisplayName)
      .put("origin", std::string(fileDropOriginRawValue(batch.origin)))
      .put("createdAt", batch.createdAt)
      .put("items", batch.items)
      .take();
}

std::string_view errorDescription(FileDropOutboxError error) {
  switch (error) {
    case FileDropOutboxError::noAppGroup: return "Tavrel could not reach its shared storage.";
    case FileDropOutboxError::noFileRepresentation: return "That item could not be read as a file.";
  }
  return {};
}

std::string FileDropOutboxFailure::description() const {
  if (const auto* own = std::get_if<FileDropOutboxError>(&reason)) return std::string(errorDescription(*own));
  return std::get<std::error_code>(reason).message();
}

Task<FileDropOutbox::Result> FileDropOutbox::StagingLoad::value() const { return awaitAnswer(answer); }

std::optional<fs::path> FileDropOutbox::batchDirectory(const Uuid& batchID) {
  auto outbox = TavrelSharedContainer::outboxURL();
  if (!outbox) return std::nullopt;
  return *outbox / batchID.uuidString();
}

std::expected<fs::path, FileDropOutboxFailure> FileDropOutbox::makeBatchDirectory(const Uuid& batchID) {
  auto directory = batchDirectory(batchID);
  if (!directory) return std::unexpected(FileDropOutboxError::noAppGroup);
  std::error_code error;
  fs::create_directories(*directory, error);
  if (error) return std::unexpected(error);
  return *directory;
}

FileDropOutbox::Result FileDropOutbox::stage(const fs::path& source, const fs::path& directory) {
  const fs::path destination = directory / makeRandomUuid().uuidString();
  if (auto copied = copyItem(source, destination); !copied) return std::unexpected(copied.error());
  // This platform keeps no content type with a file, so none is recorded.
  auto packaged = package(destination, leafName(source));
  if (!packaged) return std::unexpected(packaged.error());
  return makeItem(*packaged, std::nullopt);
}

FileDropOutbox::StagingLoad FileDropOutbox::beginStaging(FileDropItemProvider& provider,
                                                         std::string_view typeIdentifier, const fs::path& directory) {
  StagingLoad load;
  provider.loadFileRepresentation(
      typeIdentifier,
      [done = load.answer.producer(), destination = directory / makeRandomUuid().uuidString(),
       suggested = provider.suggestedName(), type = std::string(typeIdentifier)](
          std::optional<fs::path> file, std::optional<std::error_code> error) {
        if (error) {
          done.settle(std::unexpected(*error));
          return;
        }
        if (!file) {
          done.settle(std::unexpected(FileDropOutboxError::noFileRepresentation));
          return;
        }
        // The provider's file is gone once this returns: copy, pack and size it now.
        if (auto copied = copyItem(*file, destination); !copied) {
          done.settle(std::unexpected(copied.error()));
          return;
        }
        auto packaged = package(destination, suggested ? *suggested : leafName(*file));
        if (!packaged) {
          done.settle(std::unexpected(packaged.error()));
          return;
        }
        done.settle(makeItem(*packaged, type));
      });
  return load;
}

Task<FileDropOutbox::Result> FileDropOutbox::stage(FileDropItemProvider& provider, std::string typeIdentifier,
                                                   fs::path directory) {
  StagingLoad load = beginStaging(provider, typeIdentifier, directory);
  Result result = co_await load.value();
  co_return result;
}

std::expected<void, FileDropOutboxFailure> FileDropOutbox::commit(const FileDropBatch& batch) {
  auto directory = batchDirectory(batch.batchID);
  if (!directory) return std::unexpected(FileDropOutboxError::noAppGroup);
  auto text = encodeJsonValue(batch);
  if (!text) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Readers see no manifest or a whole one, never a torn one.
  auto written = AtomicFile::write(*directory / std::string(manifestFileName), asBytes(*text), 0600);
  if (!written) return std::unexpected(systemError(written.error().systemError));
  return {};
}

std::vector<FileDropBatch> FileDropOutbox::pendingBatches() {
  std::vector<FileDropBatch> batches;
  auto outbox = TavrelSharedContainer::outboxURL();
  if (!outbox) return batches;
  std::error_code error;
  for (fs::directory_iterator it(*outbox, error), end; !error && it != end; it.increment(error)) {
    auto bytes = AtomicFile::read(it->path() / std::string(manifestFileName), kManifestReadLimit);
    if (!bytes) continue;
    auto text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto batch = decodeJsonValue<FileDropBatch>(text)) batches.push_back(std::move(*batch));
  }
  std::stable_sort(batches.begin(), batches.end(),
                   [](const FileDropBatch& a, const FileDropBatch& b) { return a.createdAt < b.createdAt; });
  return batches;
}

std::optional<FileDropBatch> FileDropOutbox::batch(const Uuid& batchID) {
  for (auto& batch : pendingBatches()) {
    if (batch.batchID == batchID) return std::move(batch);
  }
  return std::nullopt;
}

std::optional<fs::path> FileDropOutbox::payloadURL(const FileDropBatch& batch, const FileDropItem& item) {
  if (!isPlainLeaf(item.payloadFileName)) return std::nullopt;
  auto directory = batchDirectory(batch.batchID);
  if (!directory) return std::nullopt;
  return *directory / item.payloadFileName;
}

void FileDropOutbox::remove(const Uuid& batchID) {
  auto directory = batchDirectory(batchID);
  if (!directory) return;
  std::error_code ignored;
  fs::remove_all(*directory, ignored);
}

void FileDropOutbox::sweepStale(double seconds, const Clock& clock) {
  auto outbox = TavrelSharedContainer::outboxURL();
  if (!outbox) return;
  const double cutOff = clock.wallNow() - seconds;
  std::vector<fs::path> stale;
  std::error_code error;
  for (fs::directory_iterator it(*outbox, error), end; !error && it != end; it.increment(error)) {
    auto created = creationDate(it->path());
    if (created && *created < cutOff) stale.push_back(it->path());
  }
  for (const auto& entry : stale) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
}

}  // namespace tavrel

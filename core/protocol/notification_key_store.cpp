#include "core/protocol/notification_key_store.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/file_lock.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using KeyMap = std::map<std::string, Bytes>;

// More than any number of phones' keys; a larger file is not ours.
constexpr std::size_t kReadLimit = std::size_t{4} << 20;

enum class ReadOutcome { missing, read, damaged, failed };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::missing;
  KeyMap keys;
  Bytes raw;  // the file's bytes, kept for setting aside when damaged
};

ReadResult readKeyFile(const fs::path& file) {
  auto bytes = AtomicFile::read(file, kReadLimit);
  if (!bytes) {
    if (bytes.error().code == StorageError::Code::notFound) return {ReadOutcome::missing, {}, {}};
    // Too large to be ours: damaged. Anything else (no access, I/O) may pass; refuse for now.
    if (bytes.error().code == StorageError::Code::tooLarge) return {ReadOutcome::damaged, {}, {}};
    return {ReadOutcome::failed, {}, {}};
  }
  ReadResult result{ReadOutcome::damaged, {}, std::move(*bytes)};
  const auto object = nlohmann::json::parse(result.raw.begin(), result.raw.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return result;
  for (const auto& [owner, value] : object.items()) {
    if (!value.is_string()) return result;
    auto key = base64Decode(value.get_ref<const std::string&>());
    if (!key) return result;
    result.keys.emplace(owner, std::move(*key));
  }
  result.outcome = ReadOutcome::read;
  return result;
}

// Keeps a copy of damaged key-file bytes that no later step overwrites.
std::optional<fs::path> setAside(const fs::path& file, ByteView raw) {
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = file;
    aside += std::string(NotificationKeyStore::unreadableSuffix) + (n == 1 ? "" : "-" + std::to_string(n));
    auto created = AtomicFile::create(aside, raw, 0600);
    if (created) return aside;
    if (created.error().code != StorageError::Code::duplicate) return std::nullopt;
    if (auto existing = AtomicFile::read(aside, kReadLimit); existing && *existing == Bytes(raw.begin(), raw.end())) {
      return aside;
    }
  }
  return std::nullopt;
}

}  // namespace

NotificationKeyStore::NotificationKeyStore(fs::path container) : container_(std::move(container)) {}

std::map<std::string, NotificationSeal::Key> NotificationKeyStore::allKeys() const {
  std::map<std::string, NotificationSeal::Key> out;
  const auto file = readKeyFile(keyFile());
  if (file.outcome != ReadOutcome::read) return out;
  for (const auto& [owner, bytes] : file.keys) {
    if (auto key = NotificationSeal::key(bytes)) out.emplace(owner, std::move(*key));
  }
  return out;
}

bool NotificationKeyStore::save(ByteView key, std::string_view owner) {
  if (owner.empty()) return false;
  if (!key.empty() && key.size() != NotificationSeal::keyLength) return false;
  if (!StoragePaths::ensureDirectory(container_, 0700)) return false;

  std::lock_guard lock(mutex_);
  FileLock fileLock(container_ / ".notification-keys.lock");
  auto file = readKeyFile(keyFile());
  if (file.outcome == ReadOutcome::failed) return false;
  if (file.outcome == ReadOutcome::damaged) {
    // The file itself stays as it is; the copy survives a later clearAll.
    const auto aside = file.raw.empty() ? std::nullopt : setAside(keyFile(), file.raw);
    TavrelLogSink::emit("Tavrel: notification key file unreadable — save refused, bytes kept in %@",
                        aside ? aside->filename().string() : std::string(fileName));
    return false;
  }

  if (key.empty()) {
    file.keys.erase(std::string(owner));
  } else {
    file.keys.insert_or_assign(std::string(owner), Bytes(key.begin(), key.end()));
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, bytes] : file.keys) object[name] = base64Encode(bytes);
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // an owner identifier that is not UTF-8
  }
  if (!AtomicFile::write(keyFile(), asBytes(text), 0600)) return false;
  std::error_code ignored;
  fs::remove(container_ / legacyFileName, ignored);
  return true;
}

void NotificationKeyStore::clear(std::string_view owner) { save({}, owner); }

void NotificationKeyStore::clearAll() {
  std::lock_guard lock(mutex_);
  FileLock fileLock(container_ / ".notification-keys.lock");
  std::error_code ignored;
  fs::remove(keyFile(), ignored);
  fs::remove(container_ / legacyFileName, ignored);
}

}  // namespace tavrel

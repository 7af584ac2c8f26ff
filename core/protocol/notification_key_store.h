#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "core/protocol/notification_seal.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

// The receiving side's notification keys: one file "notification-keys" at the top of the app
// group container, a JSON object from each sealing computer's identifier to its 32-byte key
// in Base64. Every change rewrites the whole file atomically (mode 0600), so a reader always
// sees a complete file. Nothing is kept in memory between calls.
//
// A key file that exists but cannot be read as such an object is never treated as empty and
// overwritten: its bytes are copied aside to "notification-keys.unreadable" (numbered when
// that name is taken by other bytes) and every save is refused until `clearAll`, so the keys
// it may hold are not lost to the next save. Reading it gives no keys.
//
// Saves are serialised, within the process by a lock and between processes (the app and its
// notification extension) by an advisory lock on a file beside the keys.
class NotificationKeyStore {
 public:
  static constexpr std::string_view appGroup = "group.quolm.Tavrel";
  static constexpr std::string_view fileName = "notification-keys";
  // The earlier single-key file: never read, deleted after every save and by clearAll.
  static constexpr std::string_view legacyFileName = "notification-key";
  static constexpr std::string_view unreadableSuffix = ".unreadable";

  explicit NotificationKeyStore(std::filesystem::path container = StoragePaths::groupContainer());

  // Every entry whose key is exactly 32 bytes; other entries are skipped.
  std::map<std::string, NotificationSeal::Key> allKeys() const;
  // An empty key removes the owner's entry; a 32-byte key adds or replaces it. False when the
  // owner is empty, the key has another length, the file is damaged, or writing fails; the
  // file is then as it was.
  bool save(ByteView key, std::string_view owner);
  void clear(std::string_view owner);
  void clearAll();

  std::filesystem::path keyFile() const { return container_ / fileName; }

 private:
  std::filesystem::path container_;
  std::mutex mutex_;
};

}  // namespace tavrel

#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/crypto/secret_bytes.h"
#include "platform/storage/storage_error.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

// Generic-password items: secret bytes under a (service, account) pair, one 0600 file per item
// in a 0700 folder (StoragePaths::keychain() unless told otherwise). File names are a hash of
// service and account, so no text from a caller ever becomes part of a path.
//
// A missing item is its own outcome: `read` answers nullopt, `update` and `remove` fail with
// `notFound`. `add` fails with `duplicate` when the item exists. A new version of an item is
// always written in full beside the old one and then renamed over it, so at every moment the
// item reads as either the old or the new bytes.
//
// Safe to call from any thread. Secret bytes are never logged or kept beyond a call.
class SecretStore {
 public:
  explicit SecretStore(std::filesystem::path folder = StoragePaths::keychain());

  std::expected<std::optional<crypto::SecretBytes>, StorageError> read(std::string_view service,
                                                                       std::string_view account) const;
  std::expected<void, StorageError> add(std::string_view service, std::string_view account, ByteView secret);
  std::expected<void, StorageError> update(std::string_view service, std::string_view account, ByteView secret);
  // Adds the item or puts new bytes in place of the old ones in one step.
  std::expected<void, StorageError> replace(std::string_view service, std::string_view account, ByteView secret);
  std::expected<void, StorageError> remove(std::string_view service, std::string_view account);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

  // Runs after a new version is written and synced and before it is put in place; returning
  // false stops the write there, as a crash at that point would. Tests only.
  void setBeforeCommitForTesting(std::function<bool()> hook) { beforeCommit_ = std::move(hook); }

  // An item larger than this is refused (`tooLarge`); secrets are keys and tokens.
  static constexpr std::size_t kMaxItemSize = std::size_t{1} << 20;

 private:
  enum class Mode { add, update, replace };
  std::expected<void, StorageError> write(std::string_view service, std::string_view account, ByteView secret,
                                          Mode mode);
  std::expected<void, StorageError> prepareFolder() const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::function<bool()> beforeCommit_;
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/secret_bytes.h"
#include "platform/storage/secret_store.h"
#include "platform/storage/storage_error.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

// The 32-byte node secrets, one secret item per account under the service "quolm.tavrel.p2p"
// (the host's account is TavrelP2PConstants::macKeychainAccount). A node's endpoint
// identifier and every signature it makes come from its secret, so the store never lets an
// account lose or change its secret by accident:
//   - a secret is created once: concurrent first `loadOrCreate` calls, in this process or
//     another, all end up with the one secret that was stored first;
//   - a new secret is written in full before it takes the old one's place, so a failed write
//     leaves the old secret in the store and in the cache;
//   - a stored item of the wrong length is reported, never overwritten, until `regenerate`.
// Secrets read are cached for the life of the object. Thread-safe. Nothing here logs a secret.
class P2PSecretKeyStore {
 public:
  static constexpr std::string_view service = "quolm.tavrel.p2p";
  static constexpr std::size_t secretLength = 32;

  struct StoreError {
    enum class Kind : std::uint8_t {
      unexpectedStatus,  // the secret store or the random source failed
      invalidKeyLength,  // a secret to save, or one found stored, is not 32 bytes
    };
    Kind kind = Kind::unexpectedStatus;
    // The system error behind an unexpectedStatus (an errno), 0 when there was none.
    std::int32_t status = 0;
    std::optional<StorageError> storage;
    std::optional<crypto::CryptoError> random;

    std::string description() const;
    bool operator==(const StoreError&) const = default;
  };

  explicit P2PSecretKeyStore(std::filesystem::path folder = StoragePaths::keychain());
  P2PSecretKeyStore(const P2PSecretKeyStore&) = delete;
  P2PSecretKeyStore& operator=(const P2PSecretKeyStore&) = delete;

  // The account's secret, created and stored on first use.
  std::expected<crypto::SecretBytes, StoreError> loadOrCreate(std::string_view account);
  // The stored item as it is (any length), or nothing when there is none. Skips the cache.
  std::expected<std::optional<crypto::SecretBytes>, StoreError> load(std::string_view account) const;
  // Stores `secret` in place of any earlier one.
  std::expected<void, StoreError> save(ByteView secret, std::string_view account);
  // Forgets the account's secret in the cache and the store; a missing item is no failure.
  std::expected<void, StoreError> remove(std::string_view account);
  // A fresh secret in place of the old one (or of a damaged item). Until it is stored in full
  // the old secret stays valid; on failure nothing has changed.
  std::expected<crypto::SecretBytes, StoreError> regenerate(std::string_view account);

  // The underlying item store, for tests that simulate a failed write.
  SecretStore& secretStoreForTesting() { return store_; }

 private:
  std::optional<crypto::SecretBytes> cached(std::string_view account) const;
  void cache(std::string_view account, const crypto::SecretBytes& secret);

  SecretStore store_;
  // Makes load-or-create and regenerate one step each within the process.
  std::mutex createMutex_;
  mutable std::mutex cacheMutex_;
  std::map<std::string, crypto::SecretBytes, std::less<>> cache_;
};

}  // namespace tavrel

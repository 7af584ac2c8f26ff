#include "core/protocol/p2p_secret_key_store.h"

#include "base/crypto/random.h"

namespace tavrel {
namespace {

using StoreError = P2PSecretKeyStore::StoreError;

std::unexpected<StoreError> storageFailure(const StorageError& error) {
  return std::unexpected(StoreError{StoreError::Kind::unexpectedStatus, error.systemError, error, std::nullopt});
}

std::unexpected<StoreError> randomFailure(crypto::CryptoError error) {
  return std::unexpected(StoreError{StoreError::Kind::unexpectedStatus, 0, std::nullopt, error});
}

std::unexpected<StoreError> invalidLength() { return std::unexpected(StoreError{StoreError::Kind::invalidKeyLength}); }

}  // namespace

std::string StoreError::description() const {
  if (kind == Kind::invalidKeyLength) return "Node secret is not 32 bytes";
  if (storage) return "Node key store failed: " + storage->description();
  if (random) return "Node key store failed: " + std::string(crypto::describe(*random));
  return "Node key store failed (status " + std::to_string(status) + ")";
}

P2PSecretKeyStore::P2PSecretKeyStore(std::filesystem::path folder) : store_(std::move(folder)) {}

std::optional<crypto::SecretBytes> P2PSecretKeyStore::cached(std::string_view account) const {
  std::lock_guard lock(cacheMutex_);
  auto it = cache_.find(account);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void P2PSecretKeyStore::cache(std::string_view account, const crypto::SecretBytes& secret) {
  std::lock_guard lock(cacheMutex_);
  cache_.insert_or_assign(std::string(account), secret);
}

std::expected<std::optional<crypto::SecretBytes>, StoreError> P2PSecretKeyStore::load(std::string_view account) const {
  auto item = store_.read(service, account);
  if (!item) return storageFailure(item.error());
  return std::move(*item);
}

std::expected<crypto::SecretBytes, StoreError> P2PSecretKeyStore::loadOrCreate(std::string_view account) {
  if (auto hit = cached(account)) return std::move(*hit);
  std::lock_guard create(createMutex_);
  // Another caller may have finished while this one waited.
  if (auto hit = cached(account)) return std::move(*hit);

  auto stored = load(account);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    auto fresh = crypto::randomSecret(secretLength);
    if (!fresh) return randomFailure(fresh.error());
    // `add` refuses when an item exists: another process that created one first wins, and
    // its secret is the one read back below.
    auto added = store_.add(service, account, *fresh);
    if (added) {
      cache(account, *fresh);
      return std::move(*fresh);
    }
    if (added.error().code != StorageError::Code::duplicate) return storageFailure(added.error());
    stored = load(account);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return storageFailure(StorageError{StorageError::Code::notFound});
  }
  if ((*stored)->size() != secretLength) return invalidLength();
  cache(account, **stored);
  return std::move(**stored);
}

std::expected<void, StoreError> P2PSecretKeyStore::save(ByteView secret, std::string_view account) {
  if (secret.size() != secretLength) return invalidLength();
  std::lock_guard create(createMutex_);
  if (auto replaced = store_.replace(service, account, secret); !replaced) return storageFailure(replaced.error());
  cache(account, crypto::SecretBytes::copyOf(secret));
  return {};
}

std::expected<void, StoreError> P2PSecretKeyStore::remove(std::string_view account) {
  std::lock_guard create(createMutex_);
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = cache_.find(account); it != cache_.end()) cache_.erase(it);
  }
  auto removed = store_.remove(service, account);
  if (!removed && removed.error().code != StorageError::Code::notFound) return storageFailure(removed.error());
  return {};
}

std::expected<crypto::SecretBytes, StoreError> P2PSecretKeyStore::regenerate(std::string_view account) {
  auto fresh = crypto::randomSecret(secretLength);
  if (!fresh) return randomFailure(fresh.error());
  std::lock_guard create(createMutex_);
  if (auto replaced = store_.replace(service, account, *fresh); !replaced) return storageFailure(replaced.error());
  cache(account, *fresh);
  return std::move(*fresh);
}

}  // namespace tavrel

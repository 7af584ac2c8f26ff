#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/secret_bytes.h"

struct evp_pkey_st;

namespace tavrel::crypto {

using X25519PublicKey = std::array<std::uint8_t, 32>;

// An X25519 private key. Copies share the same immutable key; it is safe to use from
// several threads at once.
class X25519PrivateKey {
 public:
  static constexpr std::size_t kKeySize = 32;

  static std::expected<X25519PrivateKey, CryptoError> generate();
  // A key from its 32 raw bytes (clamped as X25519 prescribes); other lengths are `invalidKey`.
  static std::expected<X25519PrivateKey, CryptoError> fromRawBytes(ByteView raw);

  const X25519PublicKey& publicKey() const { return publicKey_; }

  // The 32-byte shared secret with a peer's public key. A peer key that is not 32 bytes is
  // `invalidKey`; one that yields the all-zero secret (a low-order point, which would let the
  // peer force a known key) is `weakSharedSecret`.
  std::expected<SecretBytes, CryptoError> agree(ByteView peerPublicKey) const;

 private:
  X25519PrivateKey(std::shared_ptr<evp_pkey_st> key, const X25519PublicKey& publicKey)
      : key_(std::move(key)), publicKey_(publicKey) {}
  static std::expected<X25519PrivateKey, CryptoError> wrap(evp_pkey_st* key);

  std::shared_ptr<evp_pkey_st> key_;
  X25519PublicKey publicKey_{};
};

}  // namespace tavrel::crypto

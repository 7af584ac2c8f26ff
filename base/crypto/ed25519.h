#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"

struct evp_pkey_st;

namespace tavrel::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// An Ed25519 signing key made from a 32-byte seed (a node secret). Copies share the same
// immutable key; it is safe to use from several threads at once. The seed itself is not kept.
class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kSeedSize = 32;

  // A seed that is not 32 bytes is `invalidKey`.
  static std::expected<Ed25519PrivateKey, CryptoError> fromSeed(ByteView seed);

  const Ed25519PublicKey& publicKey() const { return publicKey_; }
  std::expected<Ed25519Signature, CryptoError> sign(ByteView message) const;

 private:
  Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key, const Ed25519PublicKey& publicKey)
      : key_(std::move(key)), publicKey_(publicKey) {}

  std::shared_ptr<evp_pkey_st> key_;
  Ed25519PublicKey publicKey_{};
};

// True only for a 64-byte signature of `message` by the 32-byte `publicKey`. Keys and
// signatures of other lengths, or keys that are no curve point, verify as false.
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace tavrel::crypto

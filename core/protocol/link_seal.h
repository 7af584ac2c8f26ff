#pragma once

// The sealed-blob layout shared by the LAN session and its file lanes: the 12-byte nonce
// (4-byte salt, 8-byte little-endian counter), the AES-256-GCM ciphertext and the 16-byte
// tag, authenticated together with 9 bytes of associated data (the direction byte and the
// counter). Counters and their checks belong to the callers.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/ipsec_mb_gcm_key.h"
#include "base/crypto/keyed_aes_gcm.h"

namespace tavrel::link_seal {

inline constexpr std::size_t kSaltSize = 4;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

using Salt = std::array<std::uint8_t, kSaltSize>;
using AssociatedData = std::array<std::uint8_t, 9>;

// Little-endian: one store on the hosts we build for.
inline void putCounter(std::uint8_t* out, std::uint64_t counter) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &counter, sizeof counter);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(counter >> (8 * i));
  }
}

inline AssociatedData associatedData(std::uint8_t direction, std::uint64_t counter) {
  AssociatedData aad;
  aad[0] = direction;
  putCounter(aad.data() + 1, counter);
  return aad;
}

// The parts one after the other: the signed strings and transcripts are built this way.
Bytes concat(std::initializer_list<ByteView> parts);

// Seals into `out`, exactly plaintext.size() + kOverhead bytes. The plaintext may already sit
// at out.data() + kNonceSize (sealing in place); any other overlap is not allowed.
std::expected<void, crypto::CryptoError> sealInto(crypto::KeyedAesGcm& key, const Salt& salt, std::uint8_t direction,
                                                  std::uint64_t counter, ByteView plaintext,
                                                  std::span<std::uint8_t> out);

// The same straight through an ipsec-mb key, inline: the nonce is built in place and the
// library called once. `out` is exactly plaintext.size() + kOverhead bytes (the caller checks),
// with the plaintext at out.data() + kNonceSize or wholly apart.
inline void sealInto(const crypto::IpsecMbGcmKey& key, const Salt& salt, std::uint8_t direction,
                     std::uint64_t counter, ByteView plaintext, std::span<std::uint8_t> out) {
  std::uint8_t* nonce = out.data();
  std::memcpy(nonce, salt.data(), kSaltSize);
  putCounter(nonce + kSaltSize, counter);
  const AssociatedData aad = associatedData(direction, counter);
  key.sealWhole(nonce, aad.data(), aad.size(), plaintext.data(), plaintext.size(), nonce + kNonceSize);
}

// The same over the plaintext `head` followed by `tail`, read where they lie (no overlap with
// `out`, exactly head.size() + tail.size() + kOverhead bytes).
std::expected<void, crypto::CryptoError> sealInto(crypto::KeyedAesGcm& key, const Salt& salt, std::uint8_t direction,
                                                  std::uint64_t counter, ByteView head, ByteView tail,
                                                  std::span<std::uint8_t> out);

// The counter a blob of at least kOverhead bytes carries.
std::uint64_t counterOf(ByteView blob);

// Opens a blob of at least kOverhead bytes into `out`, exactly blob.size() - kOverhead bytes.
// The salt is not compared: it enters the decryption as part of the nonce.
std::expected<void, crypto::CryptoError> openInto(crypto::KeyedAesGcm& key, std::uint8_t direction, ByteView blob,
                                                  std::span<std::uint8_t> out);

}  // namespace tavrel::link_seal

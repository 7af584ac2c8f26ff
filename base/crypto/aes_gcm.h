#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"

namespace tavrel::crypto {

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. A sealed box is the ciphertext
// followed by the tag (plaintext size + 16), the order in which our messages carry them
// after the nonce. The caller owns nonce uniqueness per key.
//
// Errors: a key that is not 32 bytes is `invalidKey`; a nonce that is not 12 bytes, an output
// buffer of the wrong size or a box shorter than a tag is `invalidArgument`; a box that does
// not authenticate under the key, nonce and associated data is `authenticationFailed`.
struct AesGcm {
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  static std::expected<Bytes, CryptoError> seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                ByteView associatedData = {});

  // Seals into `out`, which must be exactly plaintext.size() + kTagSize bytes, so a frame can
  // be encrypted straight into its packet after a header the caller has already written.
  // `out` may start at `plaintext` (in place); any other overlap is not allowed.
  static std::expected<void, CryptoError> sealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                                   ByteView associatedData, std::span<std::uint8_t> out);

  static std::expected<Bytes, CryptoError> open(ByteView key, ByteView nonce, ByteView sealed,
                                                ByteView associatedData = {});

  // Opens into `out`, which must be exactly sealed.size() - kTagSize bytes. When the box does
  // not authenticate, `out` is wiped: unauthenticated plaintext never reaches the caller.
  static std::expected<void, CryptoError> openInto(ByteView key, ByteView nonce, ByteView sealed,
                                                   ByteView associatedData, std::span<std::uint8_t> out);
};

}  // namespace tavrel::crypto

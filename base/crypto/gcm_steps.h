#pragma once

// The steps of one AES-256-GCM box through an OpenSSL cipher context, shared by the one-shot
// `AesGcm` (a context per call) and `KeyedAesGcm` (a context kept per key). Internal to
// base/crypto.

#include <cstdint>
#include <expected>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto::detail {

// A context set up for sealing (`encrypt`) or opening under a 32-byte `key`; with an empty
// `nonce` each box sets its own. Null when the library fails.
CipherCtx gcmContext(ByteView key, ByteView nonce, bool encrypt);

// One box: `nonce` (empty: the one the context holds), then the associated data, the text
// and the tag. `out` has the sizes the callers check; on failure it is wiped.
std::expected<void, CryptoError> gcmSeal(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView plaintext,
                                         ByteView associatedData, std::span<std::uint8_t> out);
// The same box over the plaintext `head` followed by `tail`, read where they lie.
std::expected<void, CryptoError> gcmSeal(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView head, ByteView tail,
                                         ByteView associatedData, std::span<std::uint8_t> out);
// `authenticationFailed` when the tag does not match.
std::expected<void, CryptoError> gcmOpen(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView sealed,
                                         ByteView associatedData, std::span<std::uint8_t> out);

}  // namespace tavrel::crypto::detail

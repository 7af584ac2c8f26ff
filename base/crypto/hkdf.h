#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/secret_bytes.h"

namespace tavrel::crypto {

// The most HKDF-SHA256 can produce: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// HKDF-SHA256 (extract then expand). An empty salt means the hash-length string of zeros.
// A length of 0 or above kHkdfSha256MaxLength is `invalidArgument`.
std::expected<SecretBytes, CryptoError> hkdfSha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// The same, filling `out` (its size is the output length). On failure `out` is wiped.
std::expected<void, CryptoError> hkdfSha256Into(ByteView salt, ByteView ikm, ByteView info,
                                                std::span<std::uint8_t> out);

}  // namespace tavrel::crypto

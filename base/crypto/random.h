#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/secret_bytes.h"

namespace tavrel::crypto {

// Bytes from the system's secure random source. A failure is `randomFailed`: there is no
// weaker fallback, and on failure the destination holds no partial output.
std::expected<void, CryptoError> fillRandom(std::span<std::uint8_t> out);
std::expected<Bytes, CryptoError> randomBytes(std::size_t count);
std::expected<SecretBytes, CryptoError> randomSecret(std::size_t count);

}  // namespace tavrel::crypto

#include "base/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace tavrel::crypto {

std::expected<void, CryptoError> fillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes counts in int; larger requests are served in pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t done = 0; done < out.size();) {
    std::size_t n = std::min(kChunk, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      ERR_clear_error();
      wipe(out);
      return std::unexpected(CryptoError::randomFailed);
    }
    done += n;
  }
  return {};
}

std::expected<Bytes, CryptoError> randomBytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fillRandom(out); !filled) return std::unexpected(filled.error());
  return out;
}

std::expected<SecretBytes, CryptoError> randomSecret(std::size_t count) {
  SecretBytes out(count);
  if (auto filled = fillRandom(out.mutableView()); !filled) return std::unexpected(filled.error());
  return out;
}

}  // namespace tavrel::crypto

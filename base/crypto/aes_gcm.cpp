#include "base/crypto/aes_gcm.h"

#include "base/crypto/gcm_steps.h"
#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {
namespace {

std::expected<void, CryptoError> checkKeyAndNonce(ByteView key, ByteView nonce) {
  if (key.size() != AesGcm::kKeySize) return detail::failure(CryptoError::invalidKey);
  if (nonce.size() != AesGcm::kNonceSize) return detail::failure(CryptoError::invalidArgument);
  return {};
}

}  // namespace

std::expected<void, CryptoError> AesGcm::sealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                                  ByteView associatedData, std::span<std::uint8_t> out) {
  if (auto ok = checkKeyAndNonce(key, nonce); !ok) return ok;
  if (out.size() != plaintext.size() + kTagSize) return detail::failure(CryptoError::invalidArgument);
  detail::CipherCtx ctx = detail::gcmContext(key, nonce, true);
  if (!ctx) return detail::failure(CryptoError::internalFailure);
  return detail::gcmSeal(ctx.get(), {}, plaintext, associatedData, out);
}

std::expected<Bytes, CryptoError> AesGcm::seal(ByteView key, ByteView nonce, ByteView plaintext,
                                               ByteView associatedData) {
  Bytes out(plaintext.size() + kTagSize);
  if (auto sealed = sealInto(key, nonce, plaintext, associatedData, out); !sealed) {
    return std::unexpected(sealed.error());
  }
  return out;
}

std::expected<void, CryptoError> AesGcm::openInto(ByteView key, ByteView nonce, ByteView sealed,
                                                  ByteView associatedData, std::span<std::uint8_t> out) {
  if (auto ok = checkKeyAndNonce(key, nonce); !ok) return ok;
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) {
    return detail::failure(CryptoError::invalidArgument);
  }
  detail::CipherCtx ctx = detail::gcmContext(key, nonce, false);
  if (!ctx) return detail::failure(CryptoError::internalFailure);
  return detail::gcmOpen(ctx.get(), {}, sealed, associatedData, out);
}

std::expected<Bytes, CryptoError> AesGcm::open(ByteView key, ByteView nonce, ByteView sealed,
                                               ByteView associatedData) {
  if (sealed.size() < kTagSize) {
    if (auto ok = checkKeyAndNonce(key, nonce); !ok) return std::unexpected(ok.error());
    return detail::failure(CryptoError::invalidArgument);
  }
  Bytes out(sealed.size() - kTagSize);
  if (auto opened = openInto(key, nonce, sealed, associatedData, out); !opened) {
    return std::unexpected(opened.error());
  }
  return out;
}

}  // namespace tavrel::crypto

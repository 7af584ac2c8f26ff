#include "base/crypto/keyed_aes_gcm.h"

#include "base/crypto/gcm_steps.h"
#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {

// Freeing a context wipes the key schedule it holds.
void KeyedAesGcm::ContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

std::expected<KeyedAesGcm, CryptoError> KeyedAesGcm::make(ByteView key) {
  if (key.size() != kKeySize) return detail::failure(CryptoError::invalidKey);
  // The nonce comes with each call.
  Context sealer(detail::gcmContext(key, {}, true).release());
  Context opener(detail::gcmContext(key, {}, false).release());
  if (!sealer || !opener) return detail::failure(CryptoError::internalFailure);
  return KeyedAesGcm(std::move(sealer), std::move(opener));
}

std::expected<void, CryptoError> KeyedAesGcm::sealInto(ByteView nonce, ByteView plaintext, ByteView associatedData,
                                                       std::span<std::uint8_t> out) {
  if (nonce.size() != kNonceSize || out.size() != plaintext.size() + kTagSize) {
    return detail::failure(CryptoError::invalidArgument);
  }
  return detail::gcmSeal(sealer_.get(), nonce, plaintext, associatedData, out);
}

std::expected<void, CryptoError> KeyedAesGcm::sealInto(ByteView nonce, ByteView head, ByteView tail,
                                                       ByteView associatedData, std::span<std::uint8_t> out) {
  if (nonce.size() != kNonceSize || out.size() != head.size() + tail.size() + kTagSize) {
    return detail::failure(CryptoError::invalidArgument);
  }
  return detail::gcmSeal(sealer_.get(), nonce, head, tail, associatedData, out);
}

std::expected<Bytes, CryptoError> KeyedAesGcm::seal(ByteView nonce, ByteView plaintext, ByteView associatedData) {
  Bytes out(plaintext.size() + kTagSize);
  if (auto sealed = sealInto(nonce, plaintext, associatedData, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<void, CryptoError> KeyedAesGcm::openInto(ByteView nonce, ByteView sealed, ByteView associatedData,
                                                       std::span<std::uint8_t> out) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) {
    return detail::failure(CryptoError::invalidArgument);
  }
  return detail::gcmOpen(opener_.get(), nonce, sealed, associatedData, out);
}

std::expected<Bytes, CryptoError> KeyedAesGcm::open(ByteView nonce, ByteView sealed, ByteView associatedData) {
  if (sealed.size() < kTagSize) return detail::failure(CryptoError::invalidArgument);
  Bytes out(sealed.size() - kTagSize);
  if (auto opened = openInto(nonce, sealed, associatedData, out); !opened) return std::unexpected(opened.error());
  return out;
}

}  // namespace tavrel::crypto

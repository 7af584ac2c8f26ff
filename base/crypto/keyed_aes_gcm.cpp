#include "base/crypto/keyed_aes_gcm.h"

#include "base/crypto/gcm_steps.h"
#include "base/crypto/ipsec_mb_gcm_key.h"
#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {

// Freeing a context wipes the key schedule it holds.
void KeyedAesGcm::ContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

KeyedAesGcm::KeyedAesGcm(Context sealer, Context opener, std::unique_ptr<detail::IpsecMbGcmKey> fast)
    : sealer_(std::move(sealer)), opener_(std::move(opener)), fast_(std::move(fast)) {}
KeyedAesGcm::KeyedAesGcm(KeyedAesGcm&&) noexcept = default;
KeyedAesGcm& KeyedAesGcm::operator=(KeyedAesGcm&&) noexcept = default;
KeyedAesGcm::~KeyedAesGcm() = default;

bool KeyedAesGcm::engineAvailable(Engine engine) {
  return engine == Engine::openssl || detail::IpsecMbGcmKey::available();
}

KeyedAesGcm::Engine KeyedAesGcm::quickestEngine() {
  return engineAvailable(Engine::ipsecMb) ? Engine::ipsecMb : Engine::openssl;
}

std::expected<KeyedAesGcm, CryptoError> KeyedAesGcm::make(ByteView key) { return make(key, quickestEngine()); }

std::expected<KeyedAesGcm, CryptoError> KeyedAesGcm::make(ByteView key, Engine engine) {
  if (key.size() != kKeySize) return detail::failure(CryptoError::invalidKey);
  if (engine == Engine::ipsecMb) {
    auto fast = detail::IpsecMbGcmKey::make(key);
    if (!fast) return detail::failure(CryptoError::internalFailure);
    return KeyedAesGcm(nullptr, nullptr, std::move(fast));
  }
  // The nonce comes with each call.
  Context sealer(detail::gcmContext(key, {}, true).release());
  Context opener(detail::gcmContext(key, {}, false).release());
  if (!sealer || !opener) return detail::failure(CryptoError::internalFailure);
  return KeyedAesGcm(std::move(sealer), std::move(opener), nullptr);
}

std::expected<void, CryptoError> KeyedAesGcm::sealInto(ByteView nonce, ByteView plaintext, ByteView associatedData,
                                                       std::span<std::uint8_t> out) {
  if (nonce.size() != kNonceSize || out.size() != plaintext.size() + kTagSize) {
    return detail::failure(CryptoError::invalidArgument);
  }
  if (fast_) {
    fast_->seal(nonce, plaintext, {}, associatedData, out);
    return {};
  }
  return detail::gcmSeal(sealer_.get(), nonce, plaintext, associatedData, out);
}

std::expected<void, CryptoError> KeyedAesGcm::sealInto(ByteView nonce, ByteView head, ByteView tail,
                                                       ByteView associatedData, std::span<std::uint8_t> out) {
  if (nonce.size() != kNonceSize || out.size() != head.size() + tail.size() + kTagSize) {
    return detail::failure(CryptoError::invalidArgument);
  }
  if (fast_) {
    fast_->seal(nonce, head, tail, associatedData, out);
    return {};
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
  if (fast_) {
    if (!fast_->open(nonce, sealed, associatedData, out)) return detail::failure(CryptoError::authenticationFailed);
    return {};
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

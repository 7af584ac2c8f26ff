#include "base/crypto/x25519.h"

#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::wrap(EVP_PKEY* raw) {
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  X25519PublicKey publicKey{};
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    return detail::failure(CryptoError::internalFailure);
  }
  return X25519PrivateKey(std::move(key), publicKey);
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  // Key generation only fails when the random source or the library does.
  if (!key) return detail::failure(CryptoError::randomFailed);
  return wrap(key);
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::fromRawBytes(ByteView raw) {
  if (raw.size() != kKeySize) return detail::failure(CryptoError::invalidKey);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size());
  if (!key) return detail::failure(CryptoError::invalidKey);
  return wrap(key);
}

std::expected<SecretBytes, CryptoError> X25519PrivateKey::agree(ByteView peerPublicKey) const {
  if (peerPublicKey.size() != kKeySize) return detail::failure(CryptoError::invalidKey);
  detail::Pkey peer(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer) return detail::failure(CryptoError::invalidKey);
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return detail::failure(CryptoError::internalFailure);
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) return detail::failure(CryptoError::invalidKey);

  SecretBytes secret(kKeySize);
  std::size_t length = secret.size();
  // With well-formed keys the library refuses to derive only when the result is all zeros.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) return detail::failure(CryptoError::weakSharedSecret);
  if (length != kKeySize) return detail::failure(CryptoError::internalFailure);
  if (constantTimeEqual(secret.view(), SecretBytes(kKeySize).view())) {
    return detail::failure(CryptoError::weakSharedSecret);
  }
  return secret;
}

}  // namespace tavrel::crypto

#include "base/crypto/ed25519.h"

#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {

std::expected<Ed25519PrivateKey, CryptoError> Ed25519PrivateKey::fromSeed(ByteView seed) {
  if (seed.size() != kSeedSize) return detail::failure(CryptoError::invalidKey);
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) return detail::failure(CryptoError::invalidKey);
  Ed25519PublicKey publicKey{};
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    return detail::failure(CryptoError::internalFailure);
  }
  return Ed25519PrivateKey(std::move(key), publicKey);
}

std::expected<Ed25519Signature, CryptoError> Ed25519PrivateKey::sign(ByteView message) const {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest is named.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1) {
    return detail::failure(CryptoError::internalFailure);
  }
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return detail::failure(CryptoError::internalFailure);
  }
  return signature;
}

bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  detail::Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey.data(), publicKey.size()));
  detail::MdCtx ctx(key ? EVP_MD_CTX_new() : nullptr);
  bool valid = ctx &&
               EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace tavrel::crypto

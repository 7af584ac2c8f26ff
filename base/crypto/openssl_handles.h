#pragma once

// Owning handles for the OpenSSL objects the crypto kit uses. Internal to base/crypto.

#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <expected>
#include <memory>

#include "base/crypto/crypto_error.h"

namespace tavrel::crypto::detail {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

// Algorithms fetched once per process: an implicit fetch on every call costs a provider
// look-up, which shows on the per-frame sealing path. The fetched objects are immutable and
// safe to share between threads.
const EVP_MD* sha256Md();
const EVP_CIPHER* aes256GcmCipher();
EVP_KDF* hkdfKdf();

// A failed call leaves reasons on the thread's error queue; drop them so they are not
// mistaken later for the cause of an unrelated failure.
inline std::unexpected<CryptoError> failure(CryptoError error) {
  ERR_clear_error();
  return std::unexpected(error);
}

}  // namespace tavrel::crypto::detail

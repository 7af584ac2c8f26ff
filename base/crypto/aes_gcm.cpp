#include "base/crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "base/crypto/openssl_handles.h"
#include "base/crypto/secret_bytes.h"

namespace tavrel::crypto {
namespace {

using detail::CipherCtx;

// EVP update calls count in int; larger inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

std::expected<void, CryptoError> checkKeyAndNonce(ByteView key, ByteView nonce) {
  if (key.size() != AesGcm::kKeySize) return detail::failure(CryptoError::invalidKey);
  if (nonce.size() != AesGcm::kNonceSize) return detail::failure(CryptoError::invalidArgument);
  return {};
}

bool feedAssociatedData(EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t done = 0; done < aad.size();) {
    int n = static_cast<int>(std::min(kChunk, aad.size() - done));
    int ignored = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data() + done, n) != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// GCM is a stream mode: every update writes exactly as many bytes as it reads.
bool transform(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    int n = static_cast<int>(std::min(kChunk, in.size() - done));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, n) != 1 || written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

CipherCtx start(ByteView key, ByteView nonce, bool encrypt) {
  const EVP_CIPHER* cipher = detail::aes256GcmCipher();
  if (!cipher) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The default GCM nonce length is the 12 bytes we use, so no parameter is needed.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) return nullptr;
  return ctx;
}

}  // namespace

std::expected<void, CryptoError> AesGcm::sealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                                  ByteView associatedData, std::span<std::uint8_t> out) {
  if (auto ok = checkKeyAndNonce(key, nonce); !ok) return ok;
  if (out.size() != plaintext.size() + kTagSize) return detail::failure(CryptoError::invalidArgument);

  CipherCtx ctx = start(key, nonce, true);
  if (!ctx) return detail::failure(CryptoError::internalFailure);
  int finalLength = 0;
  std::uint8_t* tag = out.data() + plaintext.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                         OSSL_PARAM_construct_end()};
  if (!feedAssociatedData(ctx.get(), associatedData) || !transform(ctx.get(), plaintext, out.data()) ||
      EVP_CipherFinal_ex(ctx.get(), tag, &finalLength) != 1 || finalLength != 0 ||
      EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) {
    wipe(out);
    return detail::failure(CryptoError::internalFailure);
  }
  return {};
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
  ByteView ciphertext = sealed.first(out.size());
  // The library takes the expected tag through a non-const parameter; copy it so the caller's
  // buffer is never written through a cast.
  std::uint8_t tag[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), tag);

  CipherCtx ctx = start(key, nonce, false);
  if (!ctx) return detail::failure(CryptoError::internalFailure);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                         OSSL_PARAM_construct_end()};
  if (!feedAssociatedData(ctx.get(), associatedData) || !transform(ctx.get(), ciphertext, out.data()) ||
      EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) {
    wipe(out);
    return detail::failure(CryptoError::internalFailure);
  }
  int finalLength = 0;
  std::uint8_t scratch[16];
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &finalLength) != 1) {
    wipe(out);
    return detail::failure(CryptoError::authenticationFailed);
  }
  return {};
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

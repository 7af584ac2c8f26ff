#include "base/crypto/gcm_steps.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>

#include "base/crypto/secret_bytes.h"

namespace tavrel::crypto::detail {
namespace {

constexpr std::size_t kTagSize = 16;
// EVP update calls count in int; larger inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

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

// The whole 12-byte nonce as the context's "fixed" IV part (length -1 takes all of it). This
// restarts the box under the kept key exactly as re-initialising with the nonce does, at a
// fraction of the cost: a re-init also queries the IV length through the parameter interface
// on every call, and those name look-ups dominate a small box.
OSSL_PARAM nonceParam(ByteView nonce) {
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                           const_cast<std::uint8_t*>(nonce.data()), static_cast<std::size_t>(-1));
}

// A new box under the context's key: only the nonce changes.
bool restart(EVP_CIPHER_CTX* ctx, ByteView nonce) {
  if (nonce.empty()) return true;
  OSSL_PARAM params[] = {nonceParam(nonce), OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

}  // namespace

CipherCtx gcmContext(ByteView key, ByteView nonce, bool encrypt) {
  const EVP_CIPHER* cipher = aes256GcmCipher();
  if (!cipher) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The default GCM nonce length is the 12 bytes we use, so no parameter is needed.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.empty() ? nullptr : nonce.data(), encrypt ? 1 : 0,
                         nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

std::expected<void, CryptoError> gcmSeal(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView plaintext,
                                         ByteView associatedData, std::span<std::uint8_t> out) {
  return gcmSeal(ctx, nonce, plaintext, ByteView(), associatedData, out);
}

std::expected<void, CryptoError> gcmSeal(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView head, ByteView tail,
                                         ByteView associatedData, std::span<std::uint8_t> out) {
  int finalLength = 0;
  std::uint8_t* tag = out.data() + head.size() + tail.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                         OSSL_PARAM_construct_end()};
  if (!restart(ctx, nonce) || !feedAssociatedData(ctx, associatedData) || !transform(ctx, head, out.data()) ||
      !transform(ctx, tail, out.data() + head.size()) || EVP_CipherFinal_ex(ctx, tag, &finalLength) != 1 || finalLength != 0 ||
      EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
    wipe(out);
    return failure(CryptoError::internalFailure);
  }
  return {};
}

std::expected<void, CryptoError> gcmOpen(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView sealed,
                                         ByteView associatedData, std::span<std::uint8_t> out) {
  ByteView ciphertext = sealed.first(out.size());
  // The library takes the expected tag through a non-const parameter; copy it so the caller's
  // buffer is never written through a cast (and so opening in place cannot overwrite it).
  std::uint8_t tag[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), tag);
  // The nonce and the expected tag go in with one call; the tag is only compared at the end.
  OSSL_PARAM params[3] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                          OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (!nonce.empty()) params[1] = nonceParam(nonce);
  if (EVP_CIPHER_CTX_set_params(ctx, params) != 1 || !feedAssociatedData(ctx, associatedData) ||
      !transform(ctx, ciphertext, out.data())) {
    wipe(out);
    return failure(CryptoError::internalFailure);
  }
  int finalLength = 0;
  std::uint8_t scratch[16];
  if (EVP_CipherFinal_ex(ctx, scratch, &finalLength) != 1) {
    wipe(out);
    return failure(CryptoError::authenticationFailed);
  }
  return {};
}

}  // namespace tavrel::crypto::detail

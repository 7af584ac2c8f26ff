#include "base/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>

#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {
namespace {

OSSL_PARAM octets(const char* name, ByteView bytes) {
  // The library wants a non-null pointer even for an empty string.
  static const std::uint8_t kEmpty = 0;
  void* data = const_cast<std::uint8_t*>(bytes.empty() ? &kEmpty : bytes.data());
  return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
}

}  // namespace

std::expected<void, CryptoError> hkdfSha256Into(ByteView salt, ByteView ikm, ByteView info,
                                                std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kHkdfSha256MaxLength) return detail::failure(CryptoError::invalidArgument);
  EVP_KDF* kdf = detail::hkdfKdf();
  if (!kdf) return detail::failure(CryptoError::internalFailure);
  detail::KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return detail::failure(CryptoError::internalFailure);

  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An absent salt is the zero string the RFC prescribes; the library does that itself.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    wipe(out);
    return detail::failure(CryptoError::internalFailure);
  }
  return {};
}

std::expected<SecretBytes, CryptoError> hkdfSha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length == 0 || length > kHkdfSha256MaxLength) return detail::failure(CryptoError::invalidArgument);
  SecretBytes out(length);
  if (auto derived = hkdfSha256Into(salt, ikm, info, out.mutableView()); !derived) {
    return std::unexpected(derived.error());
  }
  return out;
}

}  // namespace tavrel::crypto

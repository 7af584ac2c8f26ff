#include "base/crypto/sha256.h"

#include "base/check.h"
#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {
Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const bool digested =
      EVP_Digest(data.data(), data.size(), digest.data(), &length, detail::sha256Md(), nullptr) == 1;
  TAVREL_CHECK(digested && length == digest.size(), "Tavrel: SHA-256 digest failed");
  return digest;
}

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  TAVREL_CHECK(ctx_, "Tavrel: SHA-256 context failed");
  reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  TAVREL_CHECK(EVP_DigestInit_ex2(ctx_.get(), detail::sha256Md(), nullptr) == 1, "Tavrel: SHA-256 init failed");
}

Sha256& Sha256::update(ByteView data) {
  TAVREL_CHECK(data.empty() || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1,
               "Tavrel: SHA-256 update failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  const bool finished = EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) == 1;
  TAVREL_CHECK(finished && length == digest.size(), "Tavrel: SHA-256 final failed");
  return digest;
}

}  // namespace tavrel::crypto

#include "base/crypto/sha256.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto/openssl_handles.h"

namespace tavrel::crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "Tavrel: SHA-256 %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, detail::sha256Md(), nullptr) != 1 ||
      length != digest.size()) {
    fatal("digest");
  }
  return digest;
}

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) fatal("context");
  reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex2(ctx_.get(), detail::sha256Md(), nullptr) != 1) fatal("init");
}

Sha256& Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fatal("update");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) fatal("final");
  return digest;
}

}  // namespace tavrel::crypto

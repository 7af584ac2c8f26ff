#include "platform/p2p/quic/quic_header_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tavrel::quic {

// Freeing the context wipes the key schedule it holds.
void QuicHeaderKey::ContextFree::operator()(evp_cipher_ctx_st* context) const { EVP_CIPHER_CTX_free(context); }

QuicHeaderKey::QuicHeaderKey(std::unique_ptr<evp_cipher_ctx_st, ContextFree> context) : context_(std::move(context)) {}
QuicHeaderKey::~QuicHeaderKey() = default;

std::unique_ptr<QuicHeaderKey> QuicHeaderKey::make(ByteView key) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> context(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return std::unique_ptr<QuicHeaderKey>(new QuicHeaderKey(std::move(context)));
}

bool QuicHeaderKey::mask(const std::uint8_t* sample, std::uint8_t* out) const {
  int length = 0;
  // ECB keeps no state between calls, so the one context serves every packet.
  if (EVP_EncryptUpdate(context_.get(), out, &length, sample, kSampleSize) != 1 || length != kSampleSize) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace tavrel::quic

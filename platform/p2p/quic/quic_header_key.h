#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_buffer.h"

struct evp_cipher_ctx_st;

namespace tavrel::quic {

// QUIC header protection with AES (128- or 256-bit key): the mask is one AES block of the
// packet's 16-byte sample. The key is expanded once into a kept OpenSSL context; a mask then
// costs one block, where GnuTLS's handle needs an IV reset and its generic path per packet.
// Not thread-safe (the context is OpenSSL's): one connection's loop uses it.
class QuicHeaderKey {
 public:
  static constexpr std::size_t kSampleSize = 16;

  // Null for a key that is neither 16 nor 32 bytes, or when OpenSSL fails.
  static std::unique_ptr<QuicHeaderKey> make(ByteView key);
  ~QuicHeaderKey();
  QuicHeaderKey(const QuicHeaderKey&) = delete;
  QuicHeaderKey& operator=(const QuicHeaderKey&) = delete;

  // AES(key, sample) into `out` (kSampleSize bytes; QUIC uses the first five); false when
  // OpenSSL fails.
  bool mask(const std::uint8_t* sample, std::uint8_t* out) const;

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* context) const;
  };
  explicit QuicHeaderKey(std::unique_ptr<evp_cipher_ctx_st, ContextFree> context);

  std::unique_ptr<evp_cipher_ctx_st, ContextFree> context_;
};

}  // namespace tavrel::quic

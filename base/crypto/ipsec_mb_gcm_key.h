#pragma once

// AES-GCM (128- or 256-bit key) under one expanded key through the ipsec-mb library's
// vectorised code (AES-NI, and VAES with AVX-512 where the processor has them). For the small
// boxes the links and QUIC's packets seal it costs a fifth of OpenSSL 3.0's kept context, whose
// fixed cost per box dominates them. `KeyedAesGcm` picks it for the links when the build has the
// library and the processor has AES-NI; QUIC's 1-RTT packet protection uses it directly.
// Callable from several threads at once: the expanded key is only read.

#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_buffer.h"

namespace tavrel::crypto::detail {

class IpsecMbGcmKey {
 public:
  // Whether the build has the library and the processor can run its AES-NI code.
  static bool available();
  // Null when not available, or for a key that is neither 16 nor 32 bytes.
  static std::unique_ptr<IpsecMbGcmKey> make(ByteView key);
  ~IpsecMbGcmKey();  // wipes the key schedule and the hash keys

  IpsecMbGcmKey(const IpsecMbGcmKey&) = delete;
  IpsecMbGcmKey& operator=(const IpsecMbGcmKey&) = delete;

  // The box of `head` then `tail` under the 12-byte `nonce`: `out` is exactly their sizes plus
  // the 16-byte tag. `out` may start at `head` (in place) when `tail` is empty.
  void seal(ByteView nonce, ByteView head, ByteView tail, ByteView associatedData, std::span<std::uint8_t> out) const;
  // The box of `size` bytes at `plaintext` under the 12 bytes at `nonce`: the ciphertext at
  // `out` (which may be `plaintext`, or lie wholly apart from it), the tag right after it. Plain
  // pointers for the links' hot path, where spans passed on the stack cost a small box more
  // than its associated data.
  void sealWhole(const std::uint8_t* nonce, const std::uint8_t* associatedData, std::size_t associatedDataSize,
                 const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out) const;
  // `out` is exactly sealed.size() - 16 bytes and may start at `sealed`. False, with `out`
  // wiped, when the tag does not match.
  bool open(ByteView nonce, ByteView sealed, ByteView associatedData, std::span<std::uint8_t> out) const;

 private:
  struct KeyData;  // the library's key schedule and hash keys (64-byte aligned), and its functions
  explicit IpsecMbGcmKey(std::unique_ptr<KeyData> data);

  std::unique_ptr<KeyData> data_;
};

}  // namespace tavrel::crypto::detail

namespace tavrel::crypto {
using IpsecMbGcmKey = detail::IpsecMbGcmKey;
}  // namespace tavrel::crypto

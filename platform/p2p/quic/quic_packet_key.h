#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_buffer.h"

namespace tavrel::quic {

// AES-GCM (128- or 256-bit key) for QUIC packet payloads under one key expanded once, through
// ipsec-mb's vectorised code (AES-NI, VAES with AVX-512 where the processor has them): a packet
// brings only its nonce and its header. On 1,400-byte packets it costs about a quarter of
// GnuTLS's AEAD handle, which re-runs its generic per-call path for every packet.
// Calls only read the expanded key, so several threads may use one object at once.
class QuicPacketKey {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kNonceSize = 12;

  // Whether the build has ipsec-mb and the processor runs its AES-NI code.
  static bool available();
  // Null when not available, or for a key that is neither 16 nor 32 bytes.
  static std::unique_ptr<QuicPacketKey> make(ByteView key);
  ~QuicPacketKey();  // wipes the key schedule and the hash keys
  QuicPacketKey(const QuicPacketKey&) = delete;
  QuicPacketKey& operator=(const QuicPacketKey&) = delete;

  // `out` is exactly plaintext.size() + kTagSize bytes and may start at `plaintext` (in place).
  void seal(ByteView nonce, ByteView plaintext, ByteView header, std::span<std::uint8_t> out) const;
  // `out` is exactly sealed.size() - kTagSize bytes and may start at `sealed`. False, with
  // `out` wiped, when the tag does not match.
  bool open(ByteView nonce, ByteView sealed, ByteView header, std::span<std::uint8_t> out) const;

 private:
  struct KeyData;  // the library's expanded key (64-byte aligned) and its functions for that size
  explicit QuicPacketKey(std::unique_ptr<KeyData> data);

  std::unique_ptr<KeyData> data_;
};

}  // namespace tavrel::quic

#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <expected>

#include "base/byte_buffer.h"

namespace tavrel::quic {

// 1-RTT packet protection under keys expanded once (IpsecMbGcmKey for the payload,
// QuicHeaderKey for the header) in place of ngtcp2's GnuTLS helper, whose GnuTLS handles pay
// their generic per-call path on every packet; on a bulk transfer that sealing was a quarter of
// the loop thread.
//
// The handshake stays the helper's: TLS, the Initial and Handshake keys, the transport
// parameters. Only the 1-RTT secrets TLS hands over are turned into keys here, with the labels
// and lengths QUIC v1 defines, and installed in ngtcp2 as the helper would; a key update
// derives the next secrets through the helper and keys them here. Other suites (ChaCha20),
// other versions and processors without AES-NI stay on the helper's path entirely.
//
// The callbacks serve both kinds of context: ours are marked by the low bit of their handle
// (the helper's are GnuTLS allocations, always even).
class QuicPacketProtection {
 public:
  // On a session the helper configured: its 1-RTT secrets are keyed here from now on.
  static void adopt(gnutls_session_t session);
  // The packet callbacks. With `cachedKeys` a key update keys the next secrets here too;
  // without, it stays the helper's (for connections whose session was not adopted).
  static void setCallbacks(ngtcp2_callbacks& callbacks, bool cachedKeys);

  // The packet key, IV and header key of one 1-RTT secret (QUIC v1, the suite's hash).
  struct Keys {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 32> headerKey{};
    std::size_t keySize = 0;
    std::size_t ivSize = 0;
    ~Keys();  // wipes the keys
  };
  static std::expected<Keys, int> derive(const ngtcp2_crypto_aead& aead, const ngtcp2_crypto_md& md, ByteView secret);
};

}  // namespace tavrel::quic

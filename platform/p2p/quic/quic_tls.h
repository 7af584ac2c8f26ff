#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/p2p/quic/quic_error.h"

namespace tavrel::quic {

// What one TLS session learned about its peer. The session's user pointer points at this
// (its first member is the connection reference the ngtcp2 crypto helper expects there).
struct TlsSessionContext {
  ngtcp2_crypto_conn_ref connRef{};
  std::string expectedIdentifier;  // the dialler's: the host must prove exactly this key
  std::string provedIdentifier;    // the peer's key, taken from its certificate once TLS checked
                                   // that the peer holds the private half
  std::string failure;             // why the peer's certificate was refused
  Bytes offeredAlpn;               // the host's: the first protocol name the client offered
  bool cachedPacketKeys = false;   // the 1-RTT keys were keyed by QuicPacketProtection
};

// The node's TLS identity: a self-signed Ed25519 certificate made from the 32-byte node
// secret, presented by both sides. A peer is known by nothing but its public key: the
// certificate's other fields, its signature and its dates are ignored, and TLS 1.3's
// CertificateVerify proves that the peer holds the key. Immutable once made; sessions of
// several threads may share it.
class QuicTls {
 public:
  static QuicResult<std::shared_ptr<QuicTls>> make(ByteView nodeSecret, std::vector<std::string> alpns);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  // Lowercase hex of the Ed25519 public key (64 characters).
  const std::string& identifier() const { return identifier_; }
  const std::vector<std::string>& alpns() const { return alpns_; }

  // A QUIC client session offering `alpns` that accepts only a host proving the context's
  // expected identifier. `context` must outlive the session.
  QuicResult<gnutls_session_t> clientSession(TlsSessionContext& context, const std::vector<std::string>& alpns) const;
  // A QUIC server session that requires the client's certificate and records the ALPN it offered.
  QuicResult<gnutls_session_t> serverSession(TlsSessionContext& context) const;

 private:
  QuicTls() = default;
  QuicResult<void> configure(gnutls_session_t session, TlsSessionContext& context) const;

  std::string identifier_;
  std::vector<std::string> alpns_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The lowercase hex text of bytes.
std::string hexText(ByteView bytes);

}  // namespace tavrel::quic

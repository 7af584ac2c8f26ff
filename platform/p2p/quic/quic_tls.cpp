#include "platform/p2p/quic/quic_tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "base/crypto/ed25519.h"

namespace tavrel::quic {
namespace {

// TLS 1.3 only, with the ciphers QUIC defines; the middlebox compatibility mode has no
// place in QUIC.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305";
constexpr unsigned kAlpnExtension = 16;

std::unexpected<QuicError> tlsFailure(const std::string& what, int code) {
  return quicFailure(QuicError::Kind::handshake, what + ": " + gnutls_strerror(code));
}

TlsSessionContext* contextOf(gnutls_session_t session) {
  // The connection reference is the context's first member.
  return static_cast<TlsSessionContext*>(gnutls_session_get_ptr(session));
}

int refusePeer(TlsSessionContext* context, std::string why) {
  if (context) context->failure = std::move(why);
  return GNUTLS_E_CERTIFICATE_ERROR;
}

// Takes the peer's Ed25519 key from its certificate; the dialler also insists that it is the
// key it dialled. Nothing else in the certificate counts.
int verifyPeer(gnutls_session_t session) {
  TlsSessionContext* context = contextOf(session);
  if (!context) return GNUTLS_E_CERTIFICATE_ERROR;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return refusePeer(context, "the peer presented no X.509 certificate");
  }
  unsigned count = 0;
  const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
  if (!certificates || count == 0) return refusePeer(context, "the peer presented no certificate");
  gnutls_x509_crt_t certificate = nullptr;
  if (gnutls_x509_crt_init(&certificate) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  std::string proved;
  std::string failure;
  if (gnutls_x509_crt_import(certificate, &certificates[0], GNUTLS_X509_FMT_DER) < 0) {
    failure = "the peer's certificate does not parse";
  } else if (gnutls_x509_crt_get_pk_algorithm(certificate, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    failure = "the peer's key is not an Ed25519 key";
  } else {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    gnutls_datum_t y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(certificate, &curve, &x, &y) < 0 || x.size != 32) {
      failure = "the peer's Ed25519 key cannot be read";
    } else {
      proved = hexText(ByteView(x.data, x.size));
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_x509_crt_deinit(certificate);
  if (!failure.empty()) return refusePeer(context, std::move(failure));
  if (!context->expectedIdentifier.empty() && proved != context->expectedIdentifier) {
    return refusePeer(context, "the host's key " + proved.substr(0, 10) +
                                   " is not the identifier that was dialled (" +
                                   context->expectedIdentifier.substr(0, 10) + ")");
  }
  context->provedIdentifier = std::move(proved);
  return 0;
}

int recordAlpn(void* ctx, unsigned tlsId, const unsigned char* data, unsigned size) {
  if (tlsId != kAlpnExtension) return 0;
  auto* context = static_cast<TlsSessionContext*>(ctx);
  // A two-byte list length, then length-prefixed names; the first one is what the client asks.
  if (size < 3) return 0;
  unsigned nameLength = data[2];
  if (3u + nameLength > size) return 0;
  context->offeredAlpn.assign(data + 3, data + 3 + nameLength);
  return 0;
}

int clientHelloHook(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                    const gnutls_datum_t* message) {
  if (!incoming) return 0;
  if (TlsSessionContext* context = contextOf(session)) {
    gnutls_ext_raw_parse(context, recordAlpn, message, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  }
  return 0;
}

}  // namespace

std::string hexText(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

QuicResult<std::shared_ptr<QuicTls>> QuicTls::make(ByteView nodeSecret, std::vector<std::string> alpns) {
  auto signingKey = crypto::Ed25519PrivateKey::fromSeed(nodeSecret);
  if (!signingKey) return quicFailure(QuicError::Kind::invalid, "the node secret is not a 32-byte Ed25519 seed");
  const auto& publicKey = signingKey->publicKey();

  std::shared_ptr<QuicTls> tls(new QuicTls());
  tls->identifier_ = hexText(publicKey);
  tls->alpns_ = std::move(alpns);

  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return tlsFailure("key", rc);
  gnutls_datum_t x{const_cast<unsigned char*>(publicKey.data()), static_cast<unsigned>(publicKey.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(nodeSecret.data()), static_cast<unsigned>(nodeSecret.size())};
  rc = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc >= 0) rc = gnutls_x509_crt_init(&certificate);
  if (rc >= 0) {
    const unsigned char serial[] = {0x01};
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_version(certificate, 3);
    gnutls_x509_crt_set_serial(certificate, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(certificate, now - 24 * 3600);
    gnutls_x509_crt_set_expiration_time(certificate, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
    rc = gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, "tavrel", 6);
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(certificate, key);
  if (rc >= 0) rc = gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA512, 0);
  if (rc >= 0) rc = gnutls_certificate_allocate_credentials(&tls->credentials_);
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(tls->credentials_, &certificate, 1, key);
  if (certificate) gnutls_x509_crt_deinit(certificate);
  gnutls_x509_privkey_deinit(key);
  if (rc < 0) return tlsFailure("the node certificate", rc);
  gnutls_certificate_set_verify_function(tls->credentials_, verifyPeer);
  rc = gnutls_priority_init(&tls->priority_, kPriority, nullptr);
  if (rc < 0) return tlsFailure("the TLS priorities", rc);
  return tls;
}

QuicTls::~QuicTls() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

QuicResult<void> QuicTls::configure(gnutls_session_t session, TlsSessionContext& context) const {
  int rc = gnutls_priority_set(session, priority_);
  if (rc >= 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
  if (rc < 0) return tlsFailure("TLS session", rc);
  gnutls_session_set_ptr(session, &context);
  return {};
}

QuicResult<gnutls_session_t> QuicTls::clientSession(TlsSessionContext& context,
                                                    const std::vector<std::string>& alpns) const {
  gnutls_session_t session = nullptr;
  int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tlsFailure("TLS session", rc);
  auto fail = [&](int code) {
    gnutls_deinit(session);
    return tlsFailure("TLS client session", code);
  };
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  if (auto configured = configure(session, context); !configured) {
    gnutls_deinit(session);
    return std::unexpected(configured.error());
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& name : alpns) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                         static_cast<unsigned>(name.size())});
  }
  if (!protocols.empty()) {
    rc = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
    if (rc < 0) return fail(rc);
  }
  return session;
}

QuicResult<gnutls_session_t> QuicTls::serverSession(TlsSessionContext& context) const {
  gnutls_session_t session = nullptr;
  int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tlsFailure("TLS session", rc);
  auto fail = [&](int code) {
    gnutls_deinit(session);
    return tlsFailure("TLS server session", code);
  };
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  if (auto configured = configure(session, context); !configured) {
    gnutls_deinit(session);
    return std::unexpected(configured.error());
  }
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protocols;
  for (const auto& name : alpns_) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                         static_cast<unsigned>(name.size())});
  }
  // Not mandatory: a client asking another protocol still completes the handshake, so that
  // the application can tell it why it is refused.
  if (!protocols.empty()) {
    rc = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
    if (rc < 0) return fail(rc);
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, clientHelloHook);
  return session;
}

}  // namespace tavrel::quic

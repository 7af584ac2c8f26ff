#include "platform/p2p/quic/quic_packet_protection.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "base/crypto/ipsec_mb_gcm_key.h"
#include "platform/p2p/quic/quic_header_key.h"
#include "platform/p2p/quic/quic_tls.h"

namespace tavrel::quic {
namespace {

using crypto::IpsecMbGcmKey;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;

// Our contexts carry the low bit; the helper's are GnuTLS allocations, aligned and so even.
constexpr std::uintptr_t kOurs = 1;

template <class T>
void* marked(T* object) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(object) | kOurs);
}

template <class T>
T* ours(void* handle) {
  const auto bits = reinterpret_cast<std::uintptr_t>(handle);
  return (bits & kOurs) ? reinterpret_cast<T*>(bits & ~kOurs) : nullptr;
}

const IpsecMbGcmKey* packetKeyOf(const ngtcp2_crypto_aead_ctx* context) {
  return ours<const IpsecMbGcmKey>(context->native_handle);
}

// ---- ngtcp2 callbacks

int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* context,
            const std::uint8_t* plaintext, std::size_t plaintextSize, const std::uint8_t* nonce, std::size_t nonceSize,
            const std::uint8_t* aad, std::size_t aadSize) {
  const IpsecMbGcmKey* key = packetKeyOf(context);
  if (!key) {
    return ngtcp2_crypto_encrypt_cb(dest, aead, context, plaintext, plaintextSize, nonce, nonceSize, aad, aadSize);
  }
  if (nonceSize != kNonceSize) return NGTCP2_ERR_CALLBACK_FAILURE;
  key->seal({nonce, nonceSize}, {plaintext, plaintextSize}, {}, {aad, aadSize}, {dest, plaintextSize + kTagSize});
  return 0;
}

int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* context,
            const std::uint8_t* ciphertext, std::size_t ciphertextSize, const std::uint8_t* nonce,
            std::size_t nonceSize, const std::uint8_t* aad, std::size_t aadSize) {
  const IpsecMbGcmKey* key = packetKeyOf(context);
  if (!key) {
    return ngtcp2_crypto_decrypt_cb(dest, aead, context, ciphertext, ciphertextSize, nonce, nonceSize, aad, aadSize);
  }
  if (nonceSize != kNonceSize) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (ciphertextSize < kTagSize) return NGTCP2_ERR_DECRYPT;
  const bool opened = key->open({nonce, nonceSize}, {ciphertext, ciphertextSize}, {aad, aadSize},
                                {dest, ciphertextSize - kTagSize});
  return opened ? 0 : NGTCP2_ERR_DECRYPT;
}

int headerMask(std::uint8_t* dest, const ngtcp2_crypto_cipher* cipher, const ngtcp2_crypto_cipher_ctx* context,
               const std::uint8_t* sample) {
  const auto* key = ours<const QuicHeaderKey>(context->native_handle);
  if (!key) return ngtcp2_crypto_hp_mask_cb(dest, cipher, context, sample);
  return key->mask(sample, dest) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void deleteAeadContext(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* context, void* user) {
  if (const IpsecMbGcmKey* key = packetKeyOf(context)) {
    delete key;
    context->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, context, user);
}

void deleteCipherContext(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* context, void* user) {
  if (const auto* key = ours<const QuicHeaderKey>(context->native_handle)) {
    delete key;
    context->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, context, user);
}

// ---- installing 1-RTT keys

// The suite's AEAD as the helper names it: a GnuTLS cipher algorithm in the handle.
bool isAesGcm(const ngtcp2_crypto_aead& aead) {
  const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(aead.native_handle));
  return cipher == GNUTLS_CIPHER_AES_128_GCM || cipher == GNUTLS_CIPHER_AES_256_GCM;
}

// The context the helper set for the Handshake keys serves the 1-RTT keys too; keyed here
// when it is an AES-GCM suite under QUIC v1 and the processor runs ipsec-mb.
const ngtcp2_crypto_ctx* cachedKeysContext(ngtcp2_conn* conn) {
  if (!IpsecMbGcmKey::available() || ngtcp2_conn_get_negotiated_version(conn) != NGTCP2_PROTO_VER_V1) return nullptr;
  const ngtcp2_crypto_ctx* context = ngtcp2_conn_get_crypto_ctx(conn);
  if (!context || !context->aead.native_handle || !isAesGcm(context->aead)) return nullptr;
  return context;
}

// Our contexts for a derived key, owned until ngtcp2 takes them.
struct OwnedContexts {
  std::unique_ptr<IpsecMbGcmKey> packet;
  std::unique_ptr<QuicHeaderKey> header;
};

std::expected<OwnedContexts, int> contextsFor(const QuicPacketProtection::Keys& keys) {
  OwnedContexts made{IpsecMbGcmKey::make({keys.key.data(), keys.keySize}),
                     QuicHeaderKey::make({keys.headerKey.data(), keys.keySize})};
  if (!made.packet || !made.header) return std::unexpected(NGTCP2_ERR_CALLBACK_FAILURE);
  return made;
}

// One direction's 1-RTT secret, keyed here and installed; the helper's install for anything
// else (it also handles the levels' side effects there).
int install(ngtcp2_conn* conn, ngtcp2_crypto_level level, bool receive, const void* secret, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(secret);
  const ngtcp2_crypto_ctx* context =
      level == NGTCP2_CRYPTO_LEVEL_APPLICATION ? cachedKeysContext(conn) : nullptr;
  if (!context) {
    return receive ? ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level, bytes, size)
                   : ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level, bytes, size);
  }
  auto keys = QuicPacketProtection::derive(context->aead, context->md, {bytes, size});
  if (!keys) return -1;
  auto made = contextsFor(*keys);
  if (!made) return -1;
  ngtcp2_crypto_aead_ctx aeadContext{marked(made->packet.get())};
  ngtcp2_crypto_cipher_ctx headerContext{marked(made->header.get())};
  const int rv = receive ? ngtcp2_conn_install_rx_key(conn, bytes, size, &aeadContext, keys->iv.data(), keys->ivSize,
                                                      &headerContext)
                         : ngtcp2_conn_install_tx_key(conn, bytes, size, &aeadContext, keys->iv.data(), keys->ivSize,
                                                      &headerContext);
  if (rv != 0) return -1;
  // ngtcp2 owns them now and hands them back to deleteAeadContext / deleteCipherContext.
  (void)made->packet.release();
  (void)made->header.release();
  return 0;
}

int onSecrets(gnutls_session_t session, gnutls_record_encryption_level_t tlsLevel, const void* rxSecret,
              const void* txSecret, std::size_t size) {
  auto* context = static_cast<TlsSessionContext*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = context->connRef.get_conn(&context->connRef);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tlsLevel);
  if (rxSecret && install(conn, level, true, rxSecret, size) != 0) return -1;
  if (txSecret && install(conn, level, false, txSecret, size) != 0) return -1;
  if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION && cachedKeysContext(conn)) context->cachedPacketKeys = true;
  return 0;
}

// The helper derives the next secrets, IVs and keys (making GnuTLS handles for them); when the
// suite is one keyed here, its handles are swapped for ours.
int updateKeys(ngtcp2_conn* conn, std::uint8_t* rxSecret, std::uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxContext,
               std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txContext, std::uint8_t* txIv,
               const std::uint8_t* currentRxSecret, const std::uint8_t* currentTxSecret, std::size_t secretSize,
               void*) {
  std::array<std::uint8_t, 64> rxKey{};
  std::array<std::uint8_t, 64> txKey{};
  struct Wipe {
    std::array<std::uint8_t, 64>& a;
    std::array<std::uint8_t, 64>& b;
    ~Wipe() {
      OPENSSL_cleanse(a.data(), a.size());
      OPENSSL_cleanse(b.data(), b.size());
    }
  } wipe{rxKey, txKey};
  if (ngtcp2_crypto_update_key(conn, rxSecret, txSecret, rxContext, rxKey.data(), rxIv, txContext, txKey.data(), txIv,
                               currentRxSecret, currentTxSecret, secretSize) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  const ngtcp2_crypto_ctx* context = cachedKeysContext(conn);
  if (!context) return 0;
  const std::size_t keySize = ngtcp2_crypto_aead_keylen(&context->aead);
  auto rx = IpsecMbGcmKey::make({rxKey.data(), keySize});
  auto tx = IpsecMbGcmKey::make({txKey.data(), keySize});
  if (!rx || !tx) return 0;  // the helper's handles serve
  ngtcp2_crypto_aead_ctx_free(rxContext);
  ngtcp2_crypto_aead_ctx_free(txContext);
  rxContext->native_handle = marked(rx.release());
  txContext->native_handle = marked(tx.release());
  return 0;
}

}  // namespace

void QuicPacketProtection::adopt(gnutls_session_t session) { gnutls_handshake_set_secret_function(session, onSecrets); }

void QuicPacketProtection::setCallbacks(ngtcp2_callbacks& callbacks, bool cachedKeys) {
  callbacks.encrypt = encrypt;
  callbacks.decrypt = decrypt;
  callbacks.hp_mask = headerMask;
  callbacks.delete_crypto_aead_ctx = deleteAeadContext;
  callbacks.delete_crypto_cipher_ctx = deleteCipherContext;
  callbacks.update_key = cachedKeys ? updateKeys : ngtcp2_crypto_update_key_cb;
}

std::expected<QuicPacketProtection::Keys, int> QuicPacketProtection::derive(const ngtcp2_crypto_aead& aead,
                                                                          const ngtcp2_crypto_md& md,
                                                                          ByteView secret) {
  static constexpr std::string_view kKeyLabel = "quic key";
  static constexpr std::string_view kIvLabel = "quic iv";
  static constexpr std::string_view kHeaderLabel = "quic hp";
  Keys keys;
  keys.keySize = ngtcp2_crypto_aead_keylen(&aead);
  keys.ivSize = ngtcp2_crypto_packet_protection_ivlen(&aead);
  if (keys.keySize > keys.key.size() || keys.ivSize > keys.iv.size()) return std::unexpected(NGTCP2_ERR_CALLBACK_FAILURE);
  const auto expand = [&](std::uint8_t* out, std::size_t size, std::string_view label) {
    return ngtcp2_crypto_hkdf_expand_label(out, size, &md, secret.data(), secret.size(),
                                           reinterpret_cast<const std::uint8_t*>(label.data()), label.size()) == 0;
  };
  if (!expand(keys.key.data(), keys.keySize, kKeyLabel) || !expand(keys.iv.data(), keys.ivSize, kIvLabel) ||
      !expand(keys.headerKey.data(), keys.keySize, kHeaderLabel)) {
    return std::unexpected(NGTCP2_ERR_CALLBACK_FAILURE);
  }
  return keys;
}

QuicPacketProtection::Keys::~Keys() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(headerKey.data(), headerKey.size());
}

}  // namespace tavrel::quic

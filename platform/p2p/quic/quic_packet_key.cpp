#include "platform/p2p/quic/quic_packet_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "base/check.h"

#ifdef TAVREL_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace tavrel::quic {

#ifdef TAVREL_HAVE_IPSEC_MB

namespace {

// The library's GCM functions for one key size, for the best code this processor runs. They
// take no manager, only the key and a per-packet context, so any thread may call them.
struct GcmFunctions {
  aes_gcm_pre_t expand;
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t encryptUpdate;
  aes_gcm_enc_dec_finalize_t encryptFinalize;
  aes_gcm_enc_dec_update_t decryptUpdate;
  aes_gcm_enc_dec_finalize_t decryptFinalize;
};

struct GcmChoice {
  GcmFunctions aes128;
  GcmFunctions aes256;
};

std::optional<GcmChoice> chooseFunctions() {
  IMB_MGR* manager = alloc_mb_mgr(0);
  if (!manager) return std::nullopt;
  IMB_ARCH arch = IMB_ARCH_NONE;
  init_mb_mgr_auto(manager, &arch);
  std::optional<GcmChoice> chosen;
  // Without AES-NI the library falls back to table code, no better than GnuTLS's.
  if (imb_get_errno(manager) == 0 && arch >= IMB_ARCH_SSE) {
    chosen = GcmChoice{
        {manager->gcm128_pre, manager->gcm128_init, manager->gcm128_enc_update, manager->gcm128_enc_finalize,
         manager->gcm128_dec_update, manager->gcm128_dec_finalize},
        {manager->gcm256_pre, manager->gcm256_init, manager->gcm256_enc_update, manager->gcm256_enc_finalize,
         manager->gcm256_dec_update, manager->gcm256_dec_finalize}};
  }
  free_mb_mgr(manager);
  return chosen;
}

const std::optional<GcmChoice>& functions() {
  static const std::optional<GcmChoice> chosen = chooseFunctions();
  return chosen;
}

// One packet's running state; wiped after use, as it holds key stream and hash state.
struct PacketState {
  gcm_context_data context;
  ~PacketState() { OPENSSL_cleanse(&context, sizeof context); }
};

}  // namespace

struct QuicPacketKey::KeyData {
  gcm_key_data key;
  GcmFunctions gcm;
};

bool QuicPacketKey::available() { return functions().has_value(); }

std::unique_ptr<QuicPacketKey> QuicPacketKey::make(ByteView key) {
  if (!available() || (key.size() != 16 && key.size() != 32)) return nullptr;
  auto data = std::make_unique<KeyData>();
  data->gcm = key.size() == 16 ? functions()->aes128 : functions()->aes256;
  data->gcm.expand(key.data(), &data->key);
  return std::unique_ptr<QuicPacketKey>(new QuicPacketKey(std::move(data)));
}

QuicPacketKey::~QuicPacketKey() {
  if (data_) OPENSSL_cleanse(data_.get(), sizeof *data_);
}

void QuicPacketKey::seal(ByteView nonce, ByteView plaintext, ByteView header, std::span<std::uint8_t> out) const {
  TAVREL_CHECK(nonce.size() == kNonceSize && out.size() == plaintext.size() + kTagSize, "GCM seal sizes");
  const GcmFunctions& gcm = data_->gcm;
  PacketState state;
  gcm.init(&data_->key, &state.context, nonce.data(), header.data(), header.size());
  if (!plaintext.empty()) gcm.encryptUpdate(&data_->key, &state.context, out.data(), plaintext.data(), plaintext.size());
  gcm.encryptFinalize(&data_->key, &state.context, out.data() + plaintext.size(), kTagSize);
}

bool QuicPacketKey::open(ByteView nonce, ByteView sealed, ByteView header, std::span<std::uint8_t> out) const {
  TAVREL_CHECK(nonce.size() == kNonceSize && sealed.size() == out.size() + kTagSize, "GCM open sizes");
  // Copied before anything is written to `out`, which may overlap it.
  std::uint8_t expected[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), expected);
  std::uint8_t computed[kTagSize];
  const GcmFunctions& gcm = data_->gcm;
  PacketState state;
  gcm.init(&data_->key, &state.context, nonce.data(), header.data(), header.size());
  if (!out.empty()) gcm.decryptUpdate(&data_->key, &state.context, out.data(), sealed.data(), out.size());
  gcm.decryptFinalize(&data_->key, &state.context, computed, kTagSize);
  if (CRYPTO_memcmp(expected, computed, kTagSize) != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

#else  // no ipsec-mb in this build

struct QuicPacketKey::KeyData {};

bool QuicPacketKey::available() { return false; }

std::unique_ptr<QuicPacketKey> QuicPacketKey::make(ByteView) { return nullptr; }

QuicPacketKey::~QuicPacketKey() = default;

void QuicPacketKey::seal(ByteView, ByteView, ByteView, std::span<std::uint8_t>) const {
  TAVREL_CHECK(false, "no ipsec-mb in this build");
}

bool QuicPacketKey::open(ByteView, ByteView, ByteView, std::span<std::uint8_t>) const {
  TAVREL_CHECK(false, "no ipsec-mb in this build");
  return false;
}

#endif

QuicPacketKey::QuicPacketKey(std::unique_ptr<KeyData> data) : data_(std::move(data)) {}

}  // namespace tavrel::quic

#include "base/crypto/ipsec_mb_gcm_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "base/check.h"

#ifdef TAVREL_HAVE_IPSEC_MB
#include <emmintrin.h>
#include <intel-ipsec-mb.h>
#endif

namespace tavrel::crypto::detail {

#ifdef TAVREL_HAVE_IPSEC_MB

namespace {

constexpr std::size_t kTagSize = 16;

// The library's GCM functions for the best code this processor runs. They take no manager,
// only the key and a per-box context, so any thread may call them; the manager that chose
// them is freed once they are copied, and each key keeps its own copy.
struct GcmFunctions {
  aes_gcm_pre_t expand;
  aes_gcm_enc_dec_t encrypt;  // a whole box in one call
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t encryptUpdate;
  aes_gcm_enc_dec_finalize_t encryptFinalize;
  aes_gcm_enc_dec_update_t decryptUpdate;
  aes_gcm_enc_dec_finalize_t decryptFinalize;
};

// The functions for both key sizes: 128-bit keys for QUIC's first suite, 256-bit for the links.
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
  // Without AES-NI the library falls back to table code, no better than OpenSSL's.
  if (imb_get_errno(manager) == 0 && arch >= IMB_ARCH_SSE) {
    chosen = GcmChoice{
        {manager->gcm128_pre, manager->gcm128_enc, manager->gcm128_init, manager->gcm128_enc_update,
         manager->gcm128_enc_finalize, manager->gcm128_dec_update, manager->gcm128_dec_finalize},
        {manager->gcm256_pre, manager->gcm256_enc, manager->gcm256_init, manager->gcm256_enc_update,
         manager->gcm256_enc_finalize, manager->gcm256_dec_update, manager->gcm256_dec_finalize}};
  }
  free_mb_mgr(manager);
  return chosen;
}

const std::optional<GcmChoice>& functions() {
  static const std::optional<GcmChoice> chosen = chooseFunctions();
  return chosen;
}

// A box's running state; wiped after use, as it holds key stream and hash state.
class BoxState {
 public:
  BoxState(const GcmFunctions& gcm, const gcm_key_data& key) : gcm_(gcm), key_(key) {}
  BoxState(const GcmFunctions& gcm, const gcm_key_data& key, ByteView nonce, ByteView associatedData)
      : gcm_(gcm), key_(key) {
    gcm_.init(&key_, &state_, nonce.data(), associatedData.data(), associatedData.size());
  }
  // Six stores written out: a library call, or the `rep stos` the compiler makes of a memset
  // this size, would cost a small box more than its own hashing. The empty asm makes the
  // stores observable, so they are never dropped.
  ~BoxState() {
    static_assert(sizeof state_ == 88);
    auto* at = reinterpret_cast<__m128i*>(&state_);
    const __m128i zero = _mm_setzero_si128();
    _mm_store_si128(at, zero);
    _mm_store_si128(at + 1, zero);
    _mm_store_si128(at + 2, zero);
    _mm_store_si128(at + 3, zero);
    _mm_store_si128(at + 4, zero);
    _mm_storel_epi64(at + 5, zero);
    asm volatile("" : : "r"(&state_) : "memory");
  }
  BoxState(const BoxState&) = delete;
  BoxState& operator=(const BoxState&) = delete;

  void encrypt(ByteView in, std::uint8_t* out) {
    if (!in.empty()) gcm_.encryptUpdate(&key_, &state_, out, in.data(), in.size());
  }
  void decrypt(ByteView in, std::uint8_t* out) {
    if (!in.empty()) gcm_.decryptUpdate(&key_, &state_, out, in.data(), in.size());
  }
  void encryptTag(std::uint8_t* tag) { gcm_.encryptFinalize(&key_, &state_, tag, kTagSize); }
  // The whole box in one call: on a 1 kB box 5 to 10% quicker than init, update and finalize.
  void encryptWhole(const std::uint8_t* nonce, const std::uint8_t* associatedData, std::size_t associatedDataSize,
                    const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    gcm_.encrypt(&key_, &state_, out, in, size, nonce, associatedData, associatedDataSize, out + size, kTagSize);
  }
  void decryptTag(std::uint8_t* tag) { gcm_.decryptFinalize(&key_, &state_, tag, kTagSize); }

 private:
  const GcmFunctions& gcm_;
  const gcm_key_data& key_;
  alignas(16) gcm_context_data state_;
};

}  // namespace

// The expanded key and the functions for it, kept together so a box looks nothing up. On a
// cache line: the library's vector code reads the schedule and hash keys 64 bytes at a time,
// and its header asks for the alignment only on another system.
struct alignas(64) IpsecMbGcmKey::KeyData {
  gcm_key_data key;
  GcmFunctions gcm;
};

bool IpsecMbGcmKey::available() { return functions().has_value(); }

std::unique_ptr<IpsecMbGcmKey> IpsecMbGcmKey::make(ByteView key) {
  if (!available() || (key.size() != 16 && key.size() != 32)) return nullptr;
  auto data = std::make_unique<KeyData>();
  data->gcm = key.size() == 16 ? functions()->aes128 : functions()->aes256;
  data->gcm.expand(key.data(), &data->key);
  return std::unique_ptr<IpsecMbGcmKey>(new IpsecMbGcmKey(std::move(data)));
}

IpsecMbGcmKey::~IpsecMbGcmKey() {
  if (data_) OPENSSL_cleanse(data_.get(), sizeof *data_);
}

void IpsecMbGcmKey::seal(ByteView nonce, ByteView head, ByteView tail, ByteView associatedData,
                         std::span<std::uint8_t> out) const {
  TAVREL_CHECK(nonce.size() == 12 && out.size() == head.size() + tail.size() + kTagSize, "GCM seal sizes");
  if (tail.empty()) {
    sealWhole(nonce.data(), associatedData.data(), associatedData.size(), head.data(), head.size(), out.data());
    return;
  }
  BoxState box(data_->gcm, data_->key, nonce, associatedData);
  box.encrypt(head, out.data());
  box.encrypt(tail, out.data() + head.size());
  box.encryptTag(out.data() + head.size() + tail.size());
}

void IpsecMbGcmKey::sealWhole(const std::uint8_t* nonce, const std::uint8_t* associatedData,
                              std::size_t associatedDataSize, const std::uint8_t* plaintext, std::size_t size,
                              std::uint8_t* out) const {
  BoxState box(data_->gcm, data_->key);
  box.encryptWhole(nonce, associatedData, associatedDataSize, plaintext, size, out);
}

bool IpsecMbGcmKey::open(ByteView nonce, ByteView sealed, ByteView associatedData, std::span<std::uint8_t> out) const {
  TAVREL_CHECK(nonce.size() == 12 && sealed.size() == out.size() + kTagSize, "GCM open sizes");
  // Copied before anything is written to `out`, which may overlap it.
  std::uint8_t expected[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), expected);
  std::uint8_t computed[kTagSize];
  BoxState box(data_->gcm, data_->key, nonce, associatedData);
  box.decrypt(sealed.first(out.size()), out.data());
  box.decryptTag(computed);
  if (CRYPTO_memcmp(expected, computed, kTagSize) != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

#else  // no ipsec-mb in this build

struct IpsecMbGcmKey::KeyData {};

bool IpsecMbGcmKey::available() { return false; }

std::unique_ptr<IpsecMbGcmKey> IpsecMbGcmKey::make(ByteView) { return nullptr; }

IpsecMbGcmKey::~IpsecMbGcmKey() = default;

void IpsecMbGcmKey::seal(ByteView, ByteView, ByteView, ByteView, std::span<std::uint8_t>) const {
  TAVREL_CHECK(false, "no ipsec-mb in this build");
}

void IpsecMbGcmKey::sealWhole(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                              std::uint8_t*) const {
  TAVREL_CHECK(false, "no ipsec-mb in this build");
}

bool IpsecMbGcmKey::open(ByteView, ByteView, ByteView, std::span<std::uint8_t>) const {
  TAVREL_CHECK(false, "no ipsec-mb in this build");
  return false;
}

#endif

IpsecMbGcmKey::IpsecMbGcmKey(std::unique_ptr<KeyData> data) : data_(std::move(data)) {}

}  // namespace tavrel::crypto::detail

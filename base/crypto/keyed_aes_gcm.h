#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"

// The library's cipher context, kept opaque here so users do not see its headers.
struct evp_cipher_ctx_st;

namespace tavrel::crypto {

namespace detail {
class IpsecMbGcmKey;
}

// AES-256-GCM under one key that is expanded once, so that each call only brings its nonce.
// This is what makes sealing many small messages under one key cheap; for a one-off box
// `AesGcm` does the same in one call. Same box layout, sizes and errors as `AesGcm`
// (ciphertext, then the 16-byte tag).
//
// Two engines give the same boxes: ipsec-mb's vectorised code where the build has it and the
// processor has AES-NI (the default then: several times quicker on small boxes), otherwise
// OpenSSL.
//
// Under OpenSSL not thread-safe: a call changes the contexts' state. Give each thread (or each
// serial queue) its own object, or lend one out at a time (see LinkDirectionKey). Under
// ipsec-mb a call only reads the expanded key, so several threads may use one object at once
// (`sharable()`). Moving is cheap; the key schedule is wiped when the object goes away.
class KeyedAesGcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  enum class Engine : std::uint8_t { openssl, ipsecMb };
  static bool engineAvailable(Engine engine);
  // The quickest engine available here.
  static Engine quickestEngine();

  // `invalidKey` for a key that is not 32 bytes. The quickest engine available.
  static std::expected<KeyedAesGcm, CryptoError> make(ByteView key);
  // `internalFailure` for an engine this build or processor does not have.
  static std::expected<KeyedAesGcm, CryptoError> make(ByteView key, Engine engine);

  KeyedAesGcm(KeyedAesGcm&&) noexcept;
  KeyedAesGcm& operator=(KeyedAesGcm&&) noexcept;
  ~KeyedAesGcm();

  Engine engine() const { return fast_ ? Engine::ipsecMb : Engine::openssl; }
  // Whether calls may run on several threads at once (they change nothing in the object).
  bool sharable() const { return fast_ != nullptr; }
  // The ipsec-mb key itself (null under OpenSSL), for hot paths that call it directly; it lives
  // as long as this object.
  const detail::IpsecMbGcmKey* vectorised() const { return fast_.get(); }

  // `out` is exactly plaintext.size() + kTagSize bytes; it may start at `plaintext` (in place),
  // any other overlap is not allowed.
  std::expected<void, CryptoError> sealInto(ByteView nonce, ByteView plaintext, ByteView associatedData,
                                            std::span<std::uint8_t> out);
  // The plaintext in two parts, `head` then `tail`, read where they lie and sealed as one:
  // `out` is exactly head.size() + tail.size() + kTagSize bytes and overlaps neither.
  std::expected<void, CryptoError> sealInto(ByteView nonce, ByteView head, ByteView tail, ByteView associatedData,
                                            std::span<std::uint8_t> out);
  std::expected<Bytes, CryptoError> seal(ByteView nonce, ByteView plaintext, ByteView associatedData = {});

  // `out` is exactly sealed.size() - kTagSize bytes and may start at `sealed` (in place). When
  // the box does not authenticate, `out` is wiped.
  std::expected<void, CryptoError> openInto(ByteView nonce, ByteView sealed, ByteView associatedData,
                                            std::span<std::uint8_t> out);
  std::expected<Bytes, CryptoError> open(ByteView nonce, ByteView sealed, ByteView associatedData = {});

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  using Context = std::unique_ptr<evp_cipher_ctx_st, ContextFree>;

  KeyedAesGcm(Context sealer, Context opener, std::unique_ptr<detail::IpsecMbGcmKey> fast);

  // OpenSSL's contexts, or ipsec-mb's key.
  Context sealer_;
  Context opener_;
  std::unique_ptr<detail::IpsecMbGcmKey> fast_;
};

}  // namespace tavrel::crypto

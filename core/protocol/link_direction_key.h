#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/keyed_aes_gcm.h"
#include "base/crypto/secret_bytes.h"
#include "core/protocol/link_seal.h"

namespace tavrel {

// The key of one direction of a LAN session or file lane, sealing and opening blobs in the
// layout of link_seal.h. The key is expanded once, with the object, so a blob costs only a
// nonce change, not a new context and key schedule.
//
// Thread-safe without a lock around the encryption. Under ipsec-mb a call only reads the
// expanded key, so every call uses the one cipher at once. OpenSSL's kept context has state:
// it is lent to one call at a time (an atomic exchange), and a call that finds it lent out,
// because another thread is sealing or opening the same direction at that moment, keys a
// context of its own for that one blob and drops it (or keeps it, if the kept one is gone).
// The usual case, one serial queue per direction, always finds the kept context.
class LinkDirectionKey {
 public:
  // The quickest engine available, or `engine` when given (tests hold the two side by side).
  explicit LinkDirectionKey(crypto::SecretBytes key, std::optional<crypto::KeyedAesGcm::Engine> engine = std::nullopt);
  ~LinkDirectionKey();

  LinkDirectionKey(const LinkDirectionKey&) = delete;
  LinkDirectionKey& operator=(const LinkDirectionKey&) = delete;

  // Same contracts as link_seal::sealInto and link_seal::openInto. Under ipsec-mb the one-piece
  // seal is inline and calls the library's key straight away: a small blob feels every call
  // and every argument passed on the stack on the way.
  std::expected<void, crypto::CryptoError> sealInto(const link_seal::Salt& salt, std::uint8_t direction,
                                                    std::uint64_t counter, ByteView plaintext,
                                                    std::span<std::uint8_t> out) {
    if (vectorised_ && out.size() == plaintext.size() + link_seal::kOverhead) {
      link_seal::sealInto(*vectorised_, salt, direction, counter, plaintext, out);
      return {};
    }
    return sealThroughCipher(salt, direction, counter, plaintext, out);
  }
  std::expected<void, crypto::CryptoError> sealInto(const link_seal::Salt& salt, std::uint8_t direction,
                                                    std::uint64_t counter, ByteView head, ByteView tail,
                                                    std::span<std::uint8_t> out);
  std::expected<void, crypto::CryptoError> openInto(std::uint8_t direction, ByteView blob,
                                                    std::span<std::uint8_t> out);

 private:
  class Lease;
  template <class Call>
  std::expected<void, crypto::CryptoError> withCipher(Call&& call);
  std::expected<void, crypto::CryptoError> sealThroughCipher(const link_seal::Salt& salt, std::uint8_t direction,
                                                             std::uint64_t counter, ByteView plaintext,
                                                             std::span<std::uint8_t> out);

  const crypto::SecretBytes key_;
  const crypto::KeyedAesGcm::Engine engine_;
  // The cipher every call uses at once, when its engine allows it.
  std::optional<crypto::KeyedAesGcm> shared_;
  // shared_'s ipsec-mb key, when that is its engine.
  const crypto::IpsecMbGcmKey* vectorised_ = nullptr;
  // Otherwise the kept context while no call holds it; null while lent out (or when keying
  // it failed, which each call then retries and reports).
  std::atomic<crypto::KeyedAesGcm*> idle_{nullptr};
};

}  // namespace tavrel

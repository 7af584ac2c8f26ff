#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/secret_bytes.h"

namespace tavrel {

// Seals a forwarded notification for one paired phone so the push relay cannot read it:
// AES-256-GCM under the phone's own 256-bit key, a fresh random nonce per seal, no associated
// data. The relay carries the two Base64 texts of `Sealed` as its fields "c" and "n".
// Stateless; any thread.
struct NotificationSeal {
  static constexpr std::size_t maxPlaintextBytes = 2048;
  static constexpr std::size_t keyLength = 32;

  // A notification as the phone shows it. JSON: {"app","bundleID","title","subtitle","body",
  // "at"}, "at" in seconds since 1970 (with a fraction when the time has one). Reading takes
  // a missing or null "bundleID" as empty; every other key is required.
  struct Payload {
    std::string app;
    std::string bundleID;
    std::string title;
    std::string subtitle;
    std::string body;
    double at = 0;  // seconds since 2001-01-01 UTC, as every date of the system
    bool operator==(const Payload&) const = default;
  };

  struct Sealed {
    std::string ciphertext;  // Base64 of nonce (12), encrypted JSON, tag (16)
    std::string nonce;       // Base64 of the same nonce; informative, opening does not read it
    bool operator==(const Sealed&) const = default;
  };

  struct SealError {
    enum class Kind : std::uint8_t {
      tooLarge,   // `byteCount` is the JSON's length
      badKey,     // key bytes that are not 32
      malformed,  // no sealed box came out
      cipher,     // the random source or the cipher failed (`cipherError`)
    };
    Kind kind = Kind::malformed;
    std::size_t byteCount = 0;
    crypto::CryptoError cipherError = crypto::CryptoError::internalFailure;
    std::string description() const;
    bool operator==(const SealError&) const = default;
  };

  // A 256-bit key; made only by `newKey` or `key`, so its length is always right.
  class Key {
   public:
    ByteView bytes() const { return bytes_.view(); }
    friend bool operator==(const Key& a, const Key& b) { return a.bytes_ == b.bytes_; }

   private:
    friend struct NotificationSeal;
    explicit Key(crypto::SecretBytes bytes) : bytes_(std::move(bytes)) {}
    crypto::SecretBytes bytes_;
  };

  static std::expected<Key, SealError> newKey();
  static std::expected<Key, SealError> key(ByteView bytes);

  // The compact JSON text that `seal` encrypts.
  static std::string payloadJSON(const Payload& payload);
  static std::optional<Payload> payloadFromJSON(std::string_view json);

  // Refuses a payload whose JSON exceeds maxPlaintextBytes; cuts nothing.
  static std::expected<Sealed, SealError> seal(const Payload& payload, const Key& key);
  // Nothing when anything fails: Base64, length, tag or JSON.
  static std::optional<Payload> unseal(const Sealed& sealed, const Key& key);
  // The first entry, in the map's order, whose key opens the payload, with that payload.
  static std::optional<std::pair<std::string, Payload>> openAny(const Sealed& sealed,
                                                                const std::map<std::string, Key>& keys);

  NotificationSeal() = delete;
};

}  // namespace tavrel

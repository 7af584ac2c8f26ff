#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/x25519.h"

namespace tavrel {

// The six-digit short code of nearby pairing, shown as "123 456" on both screens: HKDF over
// the X25519 agreement of the two ephemeral keys, bound to a transcript of the exchange. Also
// the bytes the host signs in its pairing challenge. Stateless.
//
// Known weakness, kept for compatibility with deployed phones: there is no commitment step.
// The phone reveals its ephemeral key first, so a machine in the middle posing as the host can
// try ephemeral keys of its own (about a million X25519 operations, seconds of work) until its
// code with the phone equals the code the real host shows, and the user sees matching codes.
struct PairingSAS {
  enum class PairingSASError : std::uint8_t { badEphemeralKey };
  static std::string_view describe(PairingSASError error);  // "Invalid X25519 key"

  struct DeriveError {
    std::variant<PairingSASError, crypto::CryptoError> cause;
    std::string description() const;
    bool operator==(const DeriveError&) const = default;
  };

  // Label, nonce, the host's identifier (UTF-8, unterminated) and its ephemeral key.
  static Bytes pairingSignPayload(ByteView nonce, std::string_view macEndpointID, ByteView macEphPublic);
  // Label, nonce, host identifier, 0, phone identifier, 0, phone key, host key.
  static Bytes pairingTranscript(ByteView nonce, std::string_view macEndpointID, std::string_view phoneEndpointID,
                                 ByteView phoneEphPublic, ByteView macEphPublic);

  // Each side passes its own private key and the other's public key over the same transcript.
  static std::expected<std::string, DeriveError> derive(const crypto::X25519PrivateKey& localPrivate,
                                                        ByteView remotePublicBytes, ByteView transcript);

  // The code of four derived bytes, read as a big-endian number.
  static std::string codeFromDerivedBytes(const std::array<std::uint8_t, 4>& bytes);
  // value mod 1,000,000 as six digits with leading zeros, split 3 + space + 3.
  static std::string formatCode(std::uint32_t value);

  PairingSAS() = delete;
};

}  // namespace tavrel

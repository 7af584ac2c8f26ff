#include "core/protocol/pairing_sas.h"

#include "base/crypto/hkdf.h"
#include "core/protocol/link_labels.h"
#include "core/protocol/link_seal.h"

namespace tavrel {
std::string_view PairingSAS::describe(PairingSASError) { return "Invalid X25519 key"; }

std::string PairingSAS::DeriveError::description() const {
  if (const auto* own = std::get_if<PairingSASError>(&cause)) return std::string(describe(*own));
  return std::string(crypto::describe(std::get<crypto::CryptoError>(cause)));
}

Bytes PairingSAS::pairingSignPayload(ByteView nonce, std::string_view macEndpointID, ByteView macEphPublic) {
  return link_seal::concat({asBytes(LinkLabels::pairingChallenge), nonce, asBytes(macEndpointID), macEphPublic});
}

Bytes PairingSAS::pairingTranscript(ByteView nonce, std::string_view macEndpointID, std::string_view phoneEndpointID,
                                    ByteView phoneEphPublic, ByteView macEphPublic) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  return link_seal::concat({asBytes(LinkLabels::pairingTranscript), nonce, asBytes(macEndpointID), kSeparator,
                            asBytes(phoneEndpointID), kSeparator, phoneEphPublic, macEphPublic});
}

std::expected<std::string, PairingSAS::DeriveError> PairingSAS::derive(const crypto::X25519PrivateKey& localPrivate,
                                                                       ByteView remotePublicBytes,
                                                                       ByteView transcript) {
  if (remotePublicBytes.size() != 32) return std::unexpected(DeriveError{PairingSASError::badEphemeralKey});
  auto shared = localPrivate.agree(remotePublicBytes);
  if (!shared) return std::unexpected(DeriveError{shared.error()});
  std::array<std::uint8_t, 4> bytes{};
  if (auto derived = crypto::hkdfSha256Into(asBytes(LinkLabels::pairingCodeSalt), *shared, transcript, bytes);
      !derived) {
    return std::unexpected(DeriveError{derived.error()});
  }
  return codeFromDerivedBytes(bytes);
}

std::string PairingSAS::codeFromDerivedBytes(const std::array<std::uint8_t, 4>& bytes) {
  const std::uint32_t value = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                              std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
  return formatCode(value);
}

std::string PairingSAS::formatCode(std::uint32_t value) {
  std::uint32_t n = value % 1'000'000;
  std::string code(7, ' ');
  for (int i = 6; i >= 0; --i) {
    if (i == 3) continue;
    code[i] = char('0' + n % 10);
    n /= 10;
  }
  return code;
}

}  // namespace tavrel

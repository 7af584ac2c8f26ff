#include "core/protocol/pairing_sas.h"

#include "base/crypto/hkdf.h"
#include "core/protocol/link_labels.h"

namespace tavrel {
namespace {

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

std::string_view PairingSAS::describe(PairingSASError) { return "Invalid X25519 key"; }

std::string PairingSAS::DeriveError::description() const {
  if (const auto* own = std::get_if<PairingSASError>(&cause)) return std::string(describe(*own));
  return std::string(crypto::describe(std::get<crypto::CryptoError>(cause)));
}

Bytes PairingSAS::pairingSignPayload(ByteView nonce, std::string_view macEndpointID, ByteView macEphPublic) {
  Bytes out;
  out.reserve(LinkLabels::pairingChallenge.size() + nonce.size() + macEndpointID.size() + macEphPublic.size());
  append(out, asBytes(LinkLabels::pairingChallenge));
  append(out, nonce);
  append(out, asBytes(macEndpointID));
  append(out, macEphPublic);
  return out;
}

Bytes PairingSAS::pairingTranscript(ByteView nonce, std::string_view macEndpointID, std::string_view phoneEndpointID,
                                    ByteView phoneEphPublic, ByteView macEphPublic) {
  Bytes out;
  out.reserve(LinkLabels::pairingTranscript.size() + nonce.size() + macEndpointID.size() + phoneEndpointID.size() + 2 +
              phoneEphPublic.size() + macEphPublic.size());
  append(out, asBytes(LinkLabels::pairingTranscript));
  append(out, nonce);
  append(out, asBytes(macEndpointID));
  out.push_back(0);
  append(out, asBytes(phoneEndpointID));
  out.push_back(0);
  append(out, phoneEphPublic);
  append(out, macEphPublic);
  return out;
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

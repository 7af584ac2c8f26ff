#include "tools/tavrel-client/lan_session_pair.h"

#include <string>

#include "base/crypto/random.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {

std::expected<LANSessionPair, LANSessionCrypto::DeriveError> makeLANSessionPair() {
  auto phoneEph = LANSessionCrypto::generateEphemeralPrivateKey();
  auto macEph = LANSessionCrypto::generateEphemeralPrivateKey();
  auto nonce = crypto::randomBytes(TavrelConstants::lanTrustNonceLength);
  if (!phoneEph || !macEph || !nonce) {
    const crypto::CryptoError error = !phoneEph ? phoneEph.error() : !macEph ? macEph.error() : nonce.error();
    return std::unexpected(LANSessionCrypto::DeriveError{error});
  }
  const auto phonePublic = LANSessionCrypto::publicKeyBytes(*phoneEph);
  const auto macPublic = LANSessionCrypto::publicKeyBytes(*macEph);
  const Bytes phoneEphPublic(phonePublic.begin(), phonePublic.end());
  const Bytes macEphPublic(macPublic.begin(), macPublic.end());
  // Stand-in identities: the transcript only has to be the same on both ends.
  const std::string macID(64, 'a');
  const std::string phoneID(64, 'b');
  const Bytes transcript = LANSessionCrypto::sessionTranscript(*nonce, macID, phoneID, phoneEphPublic, macEphPublic);
  auto host = LANSessionCrypto::deriveSession(*macEph, phoneEphPublic, transcript);
  if (!host) return std::unexpected(host.error());
  auto device = LANSessionCrypto::deriveSession(*phoneEph, macEphPublic, transcript);
  if (!device) return std::unexpected(device.error());
  return LANSessionPair{std::move(*host), std::move(*device), macEphPublic};
}

}  // namespace tavrel

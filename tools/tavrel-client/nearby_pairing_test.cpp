#include "tools/tavrel-client/nearby_pairing.h"

#include <gtest/gtest.h>

#include "base/crypto/random.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/pairing_sas.h"

namespace tavrel {
namespace {

NodeKey freshKey() { return *NodeKey::fromSecret(*crypto::randomSecret(32)); }

// The host's half, as the session service runs it: a signed challenge and its own code.
struct HostSide {
  NodeKey key = freshKey();
  crypto::X25519PrivateKey ephemeral = *LANSessionCrypto::generateEphemeralPrivateKey();
  Bytes nonce = Bytes(32, 0x42);

  msg::PairingChallenge challenge() const {
    const auto pub = LANSessionCrypto::publicKeyBytes(ephemeral);
    const Bytes macEph(pub.begin(), pub.end());
    const auto sig = *key.sign(PairingSAS::pairingSignPayload(nonce, key.endpointID(), macEph));
    return {key.endpointID(), nonce, macEph, Bytes(sig.begin(), sig.end())};
  }
  std::string code(const msg::PairingHello& hello) const {
    const auto challenge = this->challenge();
    return *PairingSAS::derive(ephemeral, hello.phoneEphPublic,
                               PairingSAS::pairingTranscript(nonce, key.endpointID(), hello.phoneEndpointID,
                                                             hello.phoneEphPublic, challenge.macEphPublic));
  }
};

TEST(NearbyPairingTest, ShowsTheHostsCodeAndConfirms) {
  const NodeKey phone = freshKey();
  NearbyPairing pairing(phone, "Pocket", std::nullopt);
  const auto hello = pairing.hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->phoneEndpointID, phone.endpointID());
  EXPECT_EQ(hello->phoneEphPublic.size(), 32u);
  HostSide host;
  const auto step = pairing.handle(host.challenge());
  ASSERT_TRUE(step.code);
  EXPECT_EQ(*step.code, host.code(*hello));
  EXPECT_EQ(step.reply, std::optional<TavrelMessage>(msg::PairingConfirm{}));
  EXPECT_EQ(pairing.handle(msg::PairingComplete{"Studio"}).finished, std::optional<std::string>("paired with Studio"));
  EXPECT_EQ(pairing.state(), NearbyPairing::State::paired);
}

TEST(NearbyPairingTest, RefusesAChallengeSignedByAnotherKey) {
  NearbyPairing pairing(freshKey(), "Pocket", std::nullopt);
  ASSERT_TRUE(pairing.hello());
  HostSide host;
  auto challenge = host.challenge();
  challenge.macEndpointID = freshKey().endpointID();
  const auto step = pairing.handle(challenge);
  EXPECT_FALSE(step.code);
  EXPECT_FALSE(step.reply);
  EXPECT_EQ(pairing.state(), NearbyPairing::State::refused);
  // A completion that follows does not turn it into a pairing.
  EXPECT_FALSE(pairing.handle(msg::PairingComplete{"Studio"}).finished);
}

}  // namespace
}  // namespace tavrel

// Golden vectors of the link cryptography. Both ends of every link must produce these bytes;
// a failure here means peers built before the change can no longer talk to this build.
#include "core/protocol/link_labels.h"

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "core/protocol/lan_file_lane_crypto.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/machine_fingerprint.h"
#include "core/protocol/node_key.h"
#include "core/protocol/pairing_sas.h"
#include "core/protocol/tavrel_constants.h"
#include "tests/support/hex_bytes.h"

namespace tavrel {
namespace {

using testing::hexBytes;
using testing::hexText;

TEST(LinkLabels, EveryLabelIsPinned) {
  const std::pair<std::string_view, std::string_view> labels[] = {
      {LinkLabels::lanSessionSalt, "tavrel/lan-session-key-salt/v1"},
      {LinkLabels::lanFileLaneSalt, "tavrel/lan-file-lane-secret-salt/v1"},
      {LinkLabels::lanTranscript, "tavrel/lan-key-transcript/v1"},
      {LinkLabels::lanHello, "tavrel/lan-hello-signed/v1"},
      {LinkLabels::lanEphemeral, "tavrel/lan-eph-signed/v1"},
      {LinkLabels::lanAccept, "tavrel/lan-accept-signed/v1"},
      {LinkLabels::lanTrust, "tavrel/lan-trust-device/v1"},
      {LinkLabels::fileLaneKey, "tavrel/file-lane-key-expand/v1"},
      {LinkLabels::fileLaneHello, "tavrel/file-lane-hello-token-seal/v1"},
      {LinkLabels::fileLaneAccept, "tavrel/file-lane-accept-token-seal/v1"},
      {LinkLabels::fileLaneMagic, "TFL1"},
      {LinkLabels::pairingCodeSalt, "tavrel/pairing-short-code-hkdf-salt/v1"},
      {LinkLabels::pairingTranscript, "tavrel/pairing-transcript/v1"},
      {LinkLabels::pairingChallenge, "tavrel/pairing-challenge-signed/v1"},
      {LinkLabels::machineFingerprint, std::string_view("tavrel/fingerprint/v1\0", 22)},
  };
  ASSERT_EQ(std::size(labels), LinkLabels::all.size());
  for (auto [label, pinned] : labels) EXPECT_EQ(label, pinned);
  EXPECT_EQ(TavrelConstants::lanTrustLabel, LinkLabels::lanTrust);
  EXPECT_EQ(TavrelConstants::lanTrustMessage(Bytes(32, 7)).size(), 58u);
}

// One fixed handshake: node secrets 0x11.. (host) and 0x22.. (device), ephemeral keys 01..20
// (host) and 21..40 (device), nonce a5.., lane token 00..0f.
class LinkGoldenVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    macEph = *crypto::X25519PrivateKey::fromRawBytes(hexBytes(
        "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    phoneEph = *crypto::X25519PrivateKey::fromRawBytes(hexBytes(
        "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40"));
  }

  const NodeKey mac = *NodeKey::fromSecret(Bytes(32, 0x11));
  const NodeKey phone = *NodeKey::fromSecret(Bytes(32, 0x22));
  std::optional<crypto::X25519PrivateKey> macEph, phoneEph;
  const Bytes nonce = Bytes(32, 0xA5);
  const Bytes token = hexBytes("000102030405060708090a0b0c0d0e0f");

  Bytes transcript() const {
    return LANSessionCrypto::sessionTranscript(nonce, mac.endpointID(), phone.endpointID(), phoneEph->publicKey(),
                                               macEph->publicKey());
  }
};

TEST_F(LinkGoldenVectors, IdentitiesAndSignatures) {
  EXPECT_EQ(mac.endpointID(), "d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737");
  EXPECT_EQ(phone.endpointID(), "a09aa5f47a6759802ff955f8dc2d2a14a5c99d23be97f864127ff9383455a4f0");
  EXPECT_EQ(hexText(macEph->publicKey()), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(hexText(phoneEph->publicKey()), "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  // Ed25519 is deterministic, so the signature pins the signed layout and its label.
  EXPECT_EQ(hexText(*mac.sign(LANSessionCrypto::lanHelloSignPayload(nonce, mac.endpointID()))),
            "5fe5d8bf9e293fbdeb7e7cb789c58bbb5191c48d9020934704e8806a5186cf18"
            "1651e70ae63acd2701f96c09d69143f798c9ed9bb938d281fa3641597ac64900");
}

TEST_F(LinkGoldenVectors, SessionKeysSaltAndFileLane) {
  auto host = *LANSessionCrypto::deriveSession(*macEph, phoneEph->publicKey(), transcript());
  EXPECT_EQ(hexText(*host->sealTCPBodyServerToClient(asBytes("hello"))),
            "01321d59410000000000000000385505a7cd4002505177f2366792a4225be8c02bdb");
  EXPECT_EQ(hexText(*host->sealUDPS2C({})), "321d594100000000000000004870d9de1872d0d3f060bd37582e1d7c");

  auto lane = *host->makeFileLaneCrypto(token);
  // The hello is the device's; the host's lane keys are the same keys.
  EXPECT_EQ(hexText(*LANFileLaneFraming::helloBody(token, *lane)),
            "54464c31000102030405060708090a0b0c0d0e0f45590ebc0000000000000000597ef75b7e9bf8dee0c72fa674232a81fa41"
            "23a13858d5c57a01bb5eddc03be5b39e7bd1eeaa6b4a2d3e636b43467d3d7d70756d842e68c6efaa31b1128d6421eba08999");
  EXPECT_EQ(hexText(*LANFileLaneFraming::acceptBody(token, *lane)),
            "45590ebc0000000000000000d5c9102610d618ad91f38e2a43c96972f05527a68e35aab24bdd73c77b7bfcbdfd7937197352"
            "94943d44a08602f960a3cfe2e84c82bca8468a5e1f9e435e79d0fd5765803a");
}

TEST_F(LinkGoldenVectors, PairingCodeAndFingerprint) {
  const Bytes pairing = PairingSAS::pairingTranscript(nonce, mac.endpointID(), phone.endpointID(),
                                                      phoneEph->publicKey(), macEph->publicKey());
  EXPECT_EQ(PairingSAS::derive(*macEph, phoneEph->publicKey(), pairing), "311 397");
  EXPECT_EQ(MachineFingerprint::fromHardwareID("0123456789abcdef0123456789abcdef"),
            "83eb576c9b3781c206b8a79f3e9b5b73c3f795fbd6517c03979d320808327df0");
}

}  // namespace
}  // namespace tavrel

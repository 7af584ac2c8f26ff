// The LAN handshake, the file lane and nearby pairing run end to end in one process, the host
// side and the device side each built only from the link-crypto types, as the session service
// and the reference client build them.
#include <gtest/gtest.h>

#include "base/crypto/random.h"
#include "core/protocol/lan_file_lane_crypto.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/machine_fingerprint.h"
#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/pairing_sas.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

Bytes bytesOf(const auto& array) { return Bytes(array.begin(), array.end()); }

struct Host {
  NodeKey node;
  static Host load(P2PSecretKeyStore& store) {
    return {*NodeKey::fromSecret(*store.loadOrCreate(TavrelP2PConstants::macKeychainAccount))};
  }
};

class LinkHandshake : public ::testing::Test {
 protected:
  testing::ScopedTavrelHome home;
  P2PSecretKeyStore keyStore;
  Host host = Host::load(keyStore);
  NodeKey phone = *NodeKey::fromSecret(*crypto::randomSecret(32));
};

TEST_F(LinkHandshake, BothEndsDeriveTheSameSessionAndLaneKeys) {
  // 1. lanHello: nonce, the host's identifier and its signature.
  const Bytes nonce = *crypto::randomBytes(TavrelConstants::lanTrustNonceLength);
  const std::string macID = host.node.endpointID();
  const Bytes helloSig = bytesOf(*host.node.sign(LANSessionCrypto::lanHelloSignPayload(nonce, macID)));
  const auto fingerprint = MachineFingerprint::current();

  // 2. The device checks the host and answers with its proofs inside clientCaps.
  ASSERT_TRUE(NodeKey::verify(macID, LANSessionCrypto::lanHelloSignPayload(nonce, macID), helloSig));
  const auto phoneEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes phoneEphPublic = bytesOf(LANSessionCrypto::publicKeyBytes(phoneEph));
  const std::string phoneID = phone.endpointID();
  const Bytes authSignature = bytesOf(*phone.sign(TavrelConstants::lanTrustMessage(nonce)));
  const Bytes phoneEphSig = bytesOf(*phone.sign(LANSessionCrypto::lanEphSignPayload(nonce, macID, phoneEphPublic)));

  // 3. The host checks both proofs, derives and signs its accept.
  ASSERT_TRUE(NodeKey::verify(phoneID, TavrelConstants::lanTrustMessage(nonce), authSignature));
  ASSERT_TRUE(NodeKey::verify(phoneID, LANSessionCrypto::lanEphSignPayload(nonce, macID, phoneEphPublic), phoneEphSig));
  const auto macEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes macEphPublic = bytesOf(LANSessionCrypto::publicKeyBytes(macEph));
  const auto hostSession = *LANSessionCrypto::deriveSession(
      macEph, phoneEphPublic, LANSessionCrypto::sessionTranscript(nonce, macID, phoneID, phoneEphPublic, macEphPublic));
  const Bytes acceptSig = bytesOf(
      *host.node.sign(LANSessionCrypto::lanAcceptSignPayload(nonce, phoneID, phoneEphPublic, macEphPublic)));

  // 4. The device checks the accept, derives from its side and sends the sealed ack.
  ASSERT_TRUE(NodeKey::verify(
      macID, LANSessionCrypto::lanAcceptSignPayload(nonce, phoneID, phoneEphPublic, macEphPublic), acceptSig));
  const auto deviceSession = *LANSessionCrypto::deriveSession(
      phoneEph, macEphPublic, LANSessionCrypto::sessionTranscript(nonce, macID, phoneID, phoneEphPublic, macEphPublic));
  const Bytes ack = *deviceSession->sealTCPBodyClientToServer(TavrelBinaryCodec::encode(msg::LanSessionAck{}));

  const auto ackBody = hostSession->openTCPBodyClientToServer(ack);
  ASSERT_TRUE(ackBody);
  EXPECT_TRUE(TavrelBinaryCodec::decode(*ackBody)->is<msg::LanSessionAck>());

  // Armed: every channel opens on the other end.
  const Bytes frame(50'000, 0x42);
  EXPECT_EQ(deviceSession->openUDPS2C(*hostSession->sealUDPS2C(frame)), frame);
  EXPECT_EQ(hostSession->openUDPC2S(*deviceSession->sealUDPC2S(frame)), frame);
  EXPECT_EQ(deviceSession->openTCPBodyServerToClient(*hostSession->sealTCPBodyServerToClient(frame)), frame);

  // A granted file lane: both ends key it from their own session and the token.
  const auto token = *LANFileLaneFraming::makeToken();
  auto hostLane = *hostSession->makeFileLaneCrypto(token);
  auto deviceLane = *deviceSession->makeFileLaneCrypto(token);
  const Bytes hello = *LANFileLaneFraming::helloBody(token, *deviceLane);
  const auto claimed = LANFileLaneFraming::claimedToken(hello);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(crypto::constantTimeEqual(*claimed, token));
  ASSERT_TRUE(LANFileLaneFraming::verifyHello(hello, token, *hostLane));
  ASSERT_TRUE(LANFileLaneFraming::verifyAccept(*LANFileLaneFraming::acceptBody(token, *hostLane), token, *deviceLane));
  EXPECT_EQ(deviceLane->unseal(*hostLane->seal(frame, LANFileLaneCrypto::Direction::hostToClient),
                             LANFileLaneCrypto::Direction::hostToClient),
            frame);
  if (fingerprint) {
    EXPECT_EQ(fingerprint->size(), 64u);
  }
}

TEST_F(LinkHandshake, ProofsFromAnotherHandshakeOrSignerAreRefused) {
  const Bytes nonce = *crypto::randomBytes(32), otherNonce = *crypto::randomBytes(32);
  const std::string macID = host.node.endpointID();
  const Bytes ephPublic = bytesOf(LANSessionCrypto::generateEphemeralPrivateKey()->publicKey());

  // A trust proof recorded in an earlier handshake does not answer this nonce.
  const Bytes oldProof = bytesOf(*phone.sign(TavrelConstants::lanTrustMessage(otherNonce)));
  EXPECT_EQ(NodeKey::verify(phone.endpointID(), TavrelConstants::lanTrustMessage(nonce), oldProof).error(),
            NodeSignatureError::badSignature);
  // An ephemeral key signed for another host does not bind to this one.
  const Bytes forOtherHost = bytesOf(*phone.sign(LANSessionCrypto::lanEphSignPayload(nonce, phone.endpointID(), ephPublic)));
  EXPECT_FALSE(NodeKey::verify(phone.endpointID(), LANSessionCrypto::lanEphSignPayload(nonce, macID, ephPublic),
                               forOtherHost));
  // An accept signed by anyone but the host named in the hello is refused by the device.
  const Bytes impostor = bytesOf(*phone.sign(LANSessionCrypto::lanAcceptSignPayload(nonce, phone.endpointID(), ephPublic, ephPublic)));
  EXPECT_FALSE(NodeKey::verify(macID, LANSessionCrypto::lanAcceptSignPayload(nonce, phone.endpointID(), ephPublic, ephPublic),
                               impostor));
}

TEST_F(LinkHandshake, NearbyPairingShowsTheSameCodeOnBothScreens) {
  // pairingHello carries the phone's identifier and ephemeral key.
  const auto phoneEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes phoneEphPublic = bytesOf(phoneEph.publicKey());

  // pairingChallenge: the host's identifier, a nonce, its ephemeral key and its signature.
  const auto macEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const Bytes macEphPublic = bytesOf(macEph.publicKey());
  const Bytes nonce = *crypto::randomBytes(32);
  const std::string macID = host.node.endpointID();
  const Bytes challengeSig = bytesOf(*host.node.sign(PairingSAS::pairingSignPayload(nonce, macID, macEphPublic)));
  const Bytes transcript = PairingSAS::pairingTranscript(nonce, macID, phone.endpointID(), phoneEphPublic, macEphPublic);
  const auto hostCode = PairingSAS::derive(macEph, phoneEphPublic, transcript);

  ASSERT_TRUE(NodeKey::verify(macID, PairingSAS::pairingSignPayload(nonce, macID, macEphPublic), challengeSig));
  const auto phoneCode = PairingSAS::derive(phoneEph, macEphPublic, transcript);
  ASSERT_TRUE(hostCode && phoneCode);
  EXPECT_EQ(*hostCode, *phoneCode);
}

}  // namespace
}  // namespace tavrel

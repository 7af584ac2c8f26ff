#include "core/protocol/node_key.h"

#include <gtest/gtest.h>

#include "tests/support/hex_bytes.h"

namespace tavrel {
namespace {

TEST(NodeKey, TheEndpointIdentifierIsTheLowercaseHexOfThePublicKey) {
  const auto key = NodeKey::fromSecret(Bytes(32, 0x11));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->endpointID(), "d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737");
  EXPECT_EQ(NodeKey::publicKey(key->endpointID()), key->publicKey());
  EXPECT_EQ(NodeKey::loggedID(key->endpointID()), "d04ab23274");
  for (std::size_t length : {0u, 31u, 33u}) {
    EXPECT_EQ(NodeKey::fromSecret(Bytes(length, 1)).error(), crypto::CryptoError::invalidKey) << length;
  }
}

TEST(NodeKey, OnlyTheCanonicalTextNamesAKey) {
  const std::string id = NodeKey::fromSecret(Bytes(32, 0x22))->endpointID();
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string cases[] = {upper, id.substr(1), id + "0", " " + id.substr(1), id.substr(0, 63) + "g", ""};
  for (const auto& text : cases) EXPECT_FALSE(NodeKey::publicKey(text)) << text;
}

TEST(NodeKey, SignaturesVerifyOnlyForTheSignerAndTheSameBytes) {
  const auto signer = *NodeKey::fromSecret(Bytes(32, 0x11));
  const auto other = *NodeKey::fromSecret(Bytes(32, 0x22));
  const Bytes message = testing::hexBytes("0102030405");
  const auto signature = *signer.sign(message);
  EXPECT_TRUE(NodeKey::verify(signer.endpointID(), message, signature));

  Bytes changed = message;
  changed[0] ^= 1;
  Bytes badSignature(signature.begin(), signature.end());
  badSignature[10] ^= 1;
  struct Case {
    std::string endpointID;
    Bytes message;
    Bytes signature;
    NodeSignatureError error;
  };
  const Bytes good(signature.begin(), signature.end());
  const Case cases[] = {
      {other.endpointID(), message, good, NodeSignatureError::badSignature},
      {signer.endpointID(), changed, good, NodeSignatureError::badSignature},
      {signer.endpointID(), message, badSignature, NodeSignatureError::badSignature},
      {signer.endpointID(), message, Bytes(good.begin(), good.end() - 1), NodeSignatureError::malformedSignature},
      {signer.endpointID(), message, {}, NodeSignatureError::malformedSignature},
      {"not-an-identifier", message, good, NodeSignatureError::malformedEndpointID},
  };
  for (const auto& c : cases) {
    const auto verified = NodeKey::verify(c.endpointID, c.message, c.signature);
    ASSERT_FALSE(verified) << describe(c.error);
    EXPECT_EQ(verified.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrel

#include "host/session/host_endpoint_identity.h"

#include <gtest/gtest.h>

#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(HostEndpointIdentityTest, IdentifierIsStableAndSignaturesVerifyAgainstIt) {
  testing::TempDir dir;
  HostEndpointIdentity identity(std::make_shared<P2PSecretKeyStore>(dir.path()));
  auto id = identity.endpointID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), NodeKey::endpointIDLength);
  EXPECT_EQ(identity.endpointID(), id);

  // Another store over the same folder sees the same secret.
  HostEndpointIdentity again(std::make_shared<P2PSecretKeyStore>(dir.path()));
  EXPECT_EQ(again.endpointID(), id);

  const Bytes message{1, 2, 3};
  auto signature = identity.sign(message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(NodeKey::verify(*id, message, *signature).has_value());
  EXPECT_FALSE(NodeKey::verify(*id, Bytes{1, 2, 4}, *signature).has_value());
}

TEST(HostEndpointIdentityTest, DamagedSecretGivesNoIdentityAndNoSignature) {
  testing::TempDir dir;
  auto store = std::make_shared<P2PSecretKeyStore>(dir.path());
  ASSERT_TRUE(store->secretStoreForTesting().add(P2PSecretKeyStore::service, TavrelP2PConstants::macKeychainAccount,
                                                 Bytes(5, 1)));
  HostEndpointIdentity identity(store);
  EXPECT_EQ(identity.endpointID(), std::nullopt);
  EXPECT_EQ(identity.sign(Bytes{1}), std::nullopt);
}

TEST(HostEndpointIdentityTest, NoncesAreFreshThirtyTwoBytes) {
  auto a = HostEndpointIdentity::randomBytes32();
  auto b = HostEndpointIdentity::randomBytes32();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tavrel

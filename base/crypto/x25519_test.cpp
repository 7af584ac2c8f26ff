#include "base/crypto/x25519.h"

#include <gtest/gtest.h>

#include "tests/support/hex_bytes.h"

namespace tavrel::crypto {
namespace {

using testing::hexBytes;
using testing::hexText;

TEST(X25519, ScalarMultiplicationMatchesRfc7748Vectors) {
  struct Vector {
    const char* scalar;
    const char* u;
    const char* result;
  };
  const Vector vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate has its top bit set, which must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& v : vectors) {
    auto key = X25519PrivateKey::fromRawBytes(hexBytes(v.scalar));
    ASSERT_TRUE(key.has_value());
    auto shared = key->agree(hexBytes(v.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(hexText(shared->view()), v.result);
  }
}

TEST(X25519, IteratedScalarMultiplicationMatchesRfc7748) {
  // k and u both start as 9; each round k, u = X25519(k, u), k.
  Bytes k(32, 0), u(32, 0);
  k[0] = 9;
  u[0] = 9;
  auto round = [&] {
    auto result = X25519PrivateKey::fromRawBytes(k)->agree(u);
    ASSERT_TRUE(result.has_value());
    u = k;
    k.assign(result->view().begin(), result->view().end());
  };
  round();
  EXPECT_EQ(hexText(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  for (int i = 1; i < 1000; ++i) round();
  EXPECT_EQ(hexText(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, DiffieHellmanExampleOfRfc7748) {
  auto alice = X25519PrivateKey::fromRawBytes(hexBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519PrivateKey::fromRawBytes(hexBytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexText(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexText(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hexText(alice->agree(bob->publicKey())->view()), shared);
  EXPECT_EQ(hexText(bob->agree(alice->publicKey())->view()), shared);
}

TEST(X25519, GeneratedKeysAgreeAndDiffer) {
  auto a = X25519PrivateKey::generate();
  auto b = X25519PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
  auto ab = a->agree(b->publicKey());
  auto ba = b->agree(a->publicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderAndMalformedPeerKeysAreRefused) {
  auto key = X25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  // Points of small order make the shared secret all zeros whatever our key is.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : lowOrder) {
    EXPECT_EQ(key->agree(hexBytes(point)).error(), CryptoError::weakSharedSecret) << point;
  }
  EXPECT_EQ(key->agree(Bytes(31, 9)).error(), CryptoError::invalidKey);
  EXPECT_EQ(key->agree(Bytes(33, 9)).error(), CryptoError::invalidKey);
  EXPECT_EQ(key->agree({}).error(), CryptoError::invalidKey);
  EXPECT_EQ(X25519PrivateKey::fromRawBytes(Bytes(16, 1)).error(), CryptoError::invalidKey);
}

}  // namespace
}  // namespace tavrel::crypto

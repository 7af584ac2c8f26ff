#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "tests/support/hex_bytes.h"

namespace tavrel::crypto {
namespace {

using testing::hexBytes;
using testing::hexText;

struct Vector {
  const char* name;
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const Vector kVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, SeedPublicKeyAndSignatureMatchRfc8032) {
  for (const auto& v : kVectors) {
    auto key = Ed25519PrivateKey::fromSeed(hexBytes(v.seed));
    ASSERT_TRUE(key.has_value()) << v.name;
    EXPECT_EQ(hexText(key->publicKey()), v.publicKey) << v.name;
    const Bytes message = hexBytes(v.message);
    auto signature = key->sign(message);
    ASSERT_TRUE(signature.has_value()) << v.name;
    EXPECT_EQ(hexText(*signature), v.signature) << v.name;
    EXPECT_TRUE(verifyEd25519(hexBytes(v.publicKey), message, hexBytes(v.signature))) << v.name;
  }
}

TEST(Ed25519, VerificationRefusesAnythingButTheExactSignedBytes) {
  const Vector& v = kVectors[2];
  const Bytes publicKey = hexBytes(v.publicKey), message = hexBytes(v.message), signature = hexBytes(v.signature);
  auto flipped = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  EXPECT_FALSE(verifyEd25519(publicKey, flipped(message, 1), signature));
  EXPECT_FALSE(verifyEd25519(publicKey, Bytes{message[0]}, signature));
  EXPECT_FALSE(verifyEd25519(publicKey, message, flipped(signature, 0)));
  EXPECT_FALSE(verifyEd25519(publicKey, message, flipped(signature, 63)));
  EXPECT_FALSE(verifyEd25519(flipped(publicKey, 5), message, signature));
  EXPECT_FALSE(verifyEd25519(hexBytes(kVectors[0].publicKey), message, signature));
  // Lengths other than 32/64 and keys that are no curve point are refused, not crashed on.
  EXPECT_FALSE(verifyEd25519(ByteView(publicKey).first(31), message, signature));
  EXPECT_FALSE(verifyEd25519(publicKey, message, ByteView(signature).first(63)));
  EXPECT_FALSE(verifyEd25519({}, message, {}));
  EXPECT_FALSE(verifyEd25519(Bytes(32, 0xFF), message, signature));
}

TEST(Ed25519, SeedOfWrongLengthIsInvalidKey) {
  EXPECT_EQ(Ed25519PrivateKey::fromSeed(Bytes(31, 1)).error(), CryptoError::invalidKey);
  EXPECT_EQ(Ed25519PrivateKey::fromSeed(Bytes(64, 1)).error(), CryptoError::invalidKey);
}

}  // namespace
}  // namespace tavrel::crypto

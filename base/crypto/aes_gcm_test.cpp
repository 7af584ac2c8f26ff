#include "base/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/hex_bytes.h"

namespace tavrel::crypto {
namespace {

using testing::hexBytes;
using testing::hexText;

struct Vector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// AES-256 cases of the GCM specification's test set (also in NIST's validation vectors).
const Vector kVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one block", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with associated data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, SealsAndOpensTheStandardVectors) {
  for (const auto& v : kVectors) {
    const Bytes key = hexBytes(v.key), nonce = hexBytes(v.nonce), plaintext = hexBytes(v.plaintext),
                aad = hexBytes(v.aad);
    auto sealed = AesGcm::seal(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value()) << v.name;
    EXPECT_EQ(hexText(*sealed), std::string(v.ciphertext) + v.tag) << v.name;

    auto opened = AesGcm::open(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << v.name;
    EXPECT_EQ(*opened, plaintext) << v.name;
  }
}

TEST(AesGcm, SealIntoWritesAfterACallersHeaderAndWorksInPlace) {
  const Bytes key(32, 7), nonce(12, 9), aad = hexBytes("01020304");
  Bytes frame(100 * 1024);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
  const Bytes expected = *AesGcm::seal(key, nonce, frame, aad);

  // [marker][nonce][ciphertext][tag] as one packet, no intermediate copy.
  Bytes packet(1 + nonce.size() + frame.size() + AesGcm::kTagSize, 0xEE);
  packet[0] = 0x01;
  std::copy(nonce.begin(), nonce.end(), packet.begin() + 1);
  std::span<std::uint8_t> body(packet.data() + 1 + nonce.size(), frame.size() + AesGcm::kTagSize);
  ASSERT_TRUE(AesGcm::sealInto(key, nonce, frame, aad, body).has_value());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), expected.begin(), expected.end()));
  EXPECT_EQ(packet[0], 0x01);

  Bytes inPlace = frame;
  inPlace.resize(frame.size() + AesGcm::kTagSize);
  ASSERT_TRUE(AesGcm::sealInto(key, nonce, ByteView(inPlace).first(frame.size()), aad, inPlace).has_value());
  EXPECT_EQ(inPlace, expected);

  Bytes opened(frame.size(), 0);
  ASSERT_TRUE(AesGcm::openInto(key, nonce, body, aad, opened).has_value());
  EXPECT_EQ(opened, frame);
}

TEST(AesGcm, AnyTamperingFailsAuthenticationAndYieldsNoPlaintext) {
  const Bytes key(32, 1), nonce(12, 2), plaintext(64, 0x5A), aad = hexBytes("aabbccdd");
  const Bytes sealed = *AesGcm::seal(key, nonce, plaintext, aad);

  struct Tamper {
    const char* name;
    std::function<void(Bytes& key, Bytes& nonce, Bytes& sealed, Bytes& aad)> apply;
  };
  const Tamper tampers[] = {
      {"ciphertext bit", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s[3] ^= 0x01; }},
      {"tag bit", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.back() ^= 0x80; }},
      {"associated data", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a[0] ^= 0x01; }},
      {"associated data dropped", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a.clear(); }},
      {"nonce", [](Bytes&, Bytes& n, Bytes&, Bytes&) { n[11] ^= 0x01; }},
      {"key", [](Bytes& k, Bytes&, Bytes&, Bytes&) { k[0] ^= 0x01; }},
      {"truncated", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.erase(s.begin()); }},
  };
  for (const auto& t : tampers) {
    Bytes k = key, n = nonce, s = sealed, a = aad;
    t.apply(k, n, s, a);
    EXPECT_EQ(AesGcm::open(k, n, s, a).error(), CryptoError::authenticationFailed) << t.name;

    Bytes out(s.size() - AesGcm::kTagSize, 0xCC);
    EXPECT_EQ(AesGcm::openInto(k, n, s, a, out).error(), CryptoError::authenticationFailed) << t.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << t.name;
  }
}

TEST(AesGcm, MalformedArgumentsAreTypedErrors) {
  const Bytes key(32, 1), nonce(12, 2), text(10, 3);
  Bytes sealed = *AesGcm::seal(key, nonce, text);
  Bytes wrongSize(text.size() + AesGcm::kTagSize - 1);

  EXPECT_EQ(AesGcm::seal(Bytes(16, 1), nonce, text).error(), CryptoError::invalidKey);
  EXPECT_EQ(AesGcm::open(Bytes(33, 1), nonce, sealed).error(), CryptoError::invalidKey);
  EXPECT_EQ(AesGcm::seal(key, Bytes(16, 2), text).error(), CryptoError::invalidArgument);
  EXPECT_EQ(AesGcm::open(key, Bytes(8, 2), sealed).error(), CryptoError::invalidArgument);
  EXPECT_EQ(AesGcm::open(key, nonce, Bytes(15, 0)).error(), CryptoError::invalidArgument);
  EXPECT_EQ(AesGcm::sealInto(key, nonce, text, {}, wrongSize).error(), CryptoError::invalidArgument);
  EXPECT_EQ(AesGcm::openInto(key, nonce, sealed, {}, wrongSize).error(), CryptoError::invalidArgument);
  // A bare tag is a valid box of an empty message.
  auto empty = AesGcm::seal(key, nonce, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), AesGcm::kTagSize);
  EXPECT_TRUE(AesGcm::open(key, nonce, *empty)->empty());
}

}  // namespace
}  // namespace tavrel::crypto

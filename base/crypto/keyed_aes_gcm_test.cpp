#include "base/crypto/keyed_aes_gcm.h"

#include <gtest/gtest.h>

#include "base/crypto/aes_gcm.h"

namespace tavrel::crypto {
namespace {

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

Bytes nonceFor(std::uint64_t n) {
  Bytes nonce(12, 0x5c);
  for (int i = 0; i < 8; ++i) nonce[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

using Engine = KeyedAesGcm::Engine;

// Every engine is held to the one-shot boxes (OpenSSL's), so the two engines seal and open
// each other's boxes. An engine this build or processor lacks is skipped.
class KeyedAesGcmEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!KeyedAesGcm::engineAvailable(GetParam())) GTEST_SKIP() << "engine not available here";
  }
  std::expected<KeyedAesGcm, CryptoError> make(ByteView key) const { return KeyedAesGcm::make(key, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Engines, KeyedAesGcmEngines, ::testing::Values(Engine::openssl, Engine::ipsecMb),
                         [](const auto& info) { return info.param == Engine::openssl ? "openssl" : "ipsecMb"; });

// The kept key must give exactly the one-shot boxes, message after message: any state left
// over from the previous message (tag, counter, associated data) would show here.
TEST_P(KeyedAesGcmEngines, ManyMessagesUnderOneKeyMatchTheOneShotBoxes) {
  const Bytes key = pattern(32, 3);
  auto keyed = make(key);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->engine(), GetParam());
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 1024, 100 * 1024, 3};
  std::uint64_t n = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " size " << size);
      const Bytes nonce = nonceFor(n++), plaintext = pattern(size, static_cast<std::uint8_t>(n));
      const Bytes aad = pattern(n % 3 == 0 ? 0 : 9, 7);
      const Bytes expected = *AesGcm::seal(key, nonce, plaintext, aad);
      auto sealed = keyed->seal(nonce, plaintext, aad);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(*sealed, expected);

      // In place: the plaintext sits where the box goes.
      Bytes inPlace = plaintext;
      inPlace.resize(size + KeyedAesGcm::kTagSize);
      ASSERT_TRUE(keyed->sealInto(nonce, ByteView(inPlace).first(size), aad, inPlace).has_value());
      EXPECT_EQ(inPlace, expected);
      ASSERT_TRUE(keyed->openInto(nonce, inPlace, aad, std::span(inPlace).first(size)).has_value());
      EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), inPlace.begin()));

      auto opened = keyed->open(nonce, expected, aad);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

// A plaintext given in two parts seals to the very box of the joined plaintext, wherever it
// is cut (block boundaries included), so a header and a frame need not be joined first.
TEST_P(KeyedAesGcmEngines, TwoPartsSealAsTheJoinedPlaintext) {
  const Bytes key = pattern(32, 5);
  auto keyed = make(key);
  ASSERT_TRUE(keyed.has_value());
  const Bytes plaintext = pattern(1000, 9), aad = pattern(9, 1);
  std::uint64_t n = 0;
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                          std::size_t{99}, std::size_t{999}, std::size_t{1000}}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    const Bytes nonce = nonceFor(n++);
    const Bytes expected = *AesGcm::seal(key, nonce, plaintext, aad);
    Bytes out(plaintext.size() + KeyedAesGcm::kTagSize);
    const ByteView whole(plaintext);
    ASSERT_TRUE(keyed->sealInto(nonce, whole.first(cut), whole.subspan(cut), aad, out).has_value());
    EXPECT_EQ(out, expected);
  }
  Bytes wrongSize(plaintext.size() + KeyedAesGcm::kTagSize - 1);
  EXPECT_FALSE(keyed->sealInto(nonceFor(n), ByteView(plaintext).first(10), ByteView(plaintext).subspan(10), aad,
                               wrongSize));
}

TEST_P(KeyedAesGcmEngines, AFailedOpenWipesItsOutputAndLeavesTheKeyUsable) {
  auto keyed = make(pattern(32, 1)).value();
  const Bytes nonce = nonceFor(1), plaintext = pattern(64, 2), aad = pattern(9, 3);
  Bytes box = keyed.seal(nonce, plaintext, aad).value();
  box[10] ^= 0x01;
  Bytes out(plaintext.size(), 0xEE);
  EXPECT_EQ(keyed.openInto(nonce, box, aad, out).error(), CryptoError::authenticationFailed);
  EXPECT_EQ(out, Bytes(plaintext.size(), 0));
  box[10] ^= 0x01;
  EXPECT_EQ(keyed.open(nonce, box, pattern(9, 4)).error(), CryptoError::authenticationFailed);
  EXPECT_EQ(keyed.open(nonceFor(2), box, aad).error(), CryptoError::authenticationFailed);
  box.back() ^= 0x80;
  EXPECT_EQ(keyed.open(nonce, box, aad).error(), CryptoError::authenticationFailed);
  box.back() ^= 0x80;
  EXPECT_EQ(keyed.open(nonce, box, aad).value(), plaintext);
}

TEST(KeyedAesGcm, TheDefaultEngineIsTheQuickestAvailable) {
  const auto keyed = KeyedAesGcm::make(pattern(32, 1)).value();
  EXPECT_EQ(keyed.engine(), KeyedAesGcm::engineAvailable(Engine::ipsecMb) ? Engine::ipsecMb : Engine::openssl);
  EXPECT_TRUE(KeyedAesGcm::engineAvailable(Engine::openssl));
}

TEST_P(KeyedAesGcmEngines, RefusesWrongSizes) {
  EXPECT_EQ(make(Bytes(16, 1)).error(), CryptoError::invalidKey);
  auto keyed = make(Bytes(32, 1)).value();
  Bytes out(20);
  EXPECT_EQ(keyed.sealInto(Bytes(11, 0), Bytes(4, 0), {}, out).error(), CryptoError::invalidArgument);
  EXPECT_EQ(keyed.sealInto(Bytes(12, 0), Bytes(5, 0), {}, out).error(), CryptoError::invalidArgument);
  EXPECT_EQ(keyed.open(Bytes(12, 0), Bytes(15, 0)).error(), CryptoError::invalidArgument);
  EXPECT_EQ(keyed.openInto(Bytes(12, 0), Bytes(20, 0), {}, std::span(out).first(5)).error(),
            CryptoError::invalidArgument);
}

}  // namespace
}  // namespace tavrel::crypto

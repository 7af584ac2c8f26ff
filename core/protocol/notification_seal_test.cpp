#include "core/protocol/notification_seal.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto/aes_gcm.h"

namespace tavrel {
namespace {

using Payload = NotificationSeal::Payload;
using Kind = NotificationSeal::SealError::Kind;

Payload samplePayload() {
  // 2023-11-14 22:13:20.5 UTC, in seconds since 2001.
  return {"Mail", "quolm.mail", "New message", "From Ana", "Lunch at noon?", 1'700'000'000.5 - 978'307'200.0};
}

NotificationSeal::Key makeKey(std::uint8_t fill) { return *NotificationSeal::key(Bytes(32, fill)); }

// The bytes a phone receives: the decoded "c" field.
Bytes box(const NotificationSeal::Sealed& sealed) { return *base64Decode(sealed.ciphertext); }

TEST(NotificationSeal, JSONHasTheFieldNamesAndSecondsSince1970) {
  Payload payload = samplePayload();
  EXPECT_EQ(NotificationSeal::payloadJSON(payload),
            R"({"app":"Mail","bundleID":"quolm.mail","title":"New message","subtitle":"From Ana",)"
            R"("body":"Lunch at noon?","at":1700000000.5})");
  payload.at = 1'700'000'000.0 - 978'307'200.0;
  EXPECT_NE(NotificationSeal::payloadJSON(payload).find(R"("at":1700000000})"), std::string::npos);

  EXPECT_EQ(NotificationSeal::payloadFromJSON(NotificationSeal::payloadJSON(samplePayload())), samplePayload());
  const auto withoutBundle = NotificationSeal::payloadFromJSON(
      R"({"at":978307201,"body":"b","subtitle":"s","title":"t","app":"a","extra":[1]})");
  ASSERT_TRUE(withoutBundle);
  EXPECT_EQ(withoutBundle->bundleID, "");
  EXPECT_EQ(withoutBundle->at, 1.0);
  EXPECT_TRUE(NotificationSeal::payloadFromJSON(R"({"app":"a","bundleID":null,"title":"t","subtitle":"s","body":"b","at":0})"));
  for (std::string_view bad : {R"({"app":"a","subtitle":"s","body":"b","at":0})",
                               R"({"app":"a","title":"t","subtitle":"s","body":"b","at":"0"})",
                               R"({"app":"a","title":"t","subtitle":"s","body":"b","at":true})",
                               R"({"app":"a","bundleID":3,"title":"t","subtitle":"s","body":"b","at":0})",
                               R"(["app"])", "", "{"}) {
    EXPECT_FALSE(NotificationSeal::payloadFromJSON(bad)) << bad;
  }
}

TEST(NotificationSeal, SealsUpTo2048BytesOfJSONAndRefusesMore) {
  const auto key = makeKey(1);
  Payload payload = samplePayload();
  payload.body.clear();
  const std::size_t base = NotificationSeal::payloadJSON(payload).size();
  payload.body.assign(2048 - base, 'x');
  ASSERT_EQ(NotificationSeal::payloadJSON(payload).size(), 2048u);
  const auto sealed = NotificationSeal::seal(payload, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(box(*sealed).size(), 12 + 2048 + 16u);
  EXPECT_EQ(NotificationSeal::unseal(*sealed, key), payload);

  payload.body += 'x';
  const auto refused = NotificationSeal::seal(payload, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (NotificationSeal::SealError{Kind::tooLarge, 2049}));
}

TEST(NotificationSeal, EverySealHasAFreshNonceThatTheCiphertextCarries) {
  const auto key = makeKey(2);
  const auto first = *NotificationSeal::seal(samplePayload(), key);
  const auto second = *NotificationSeal::seal(samplePayload(), key);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_EQ(first.nonce.size(), 16u);
  const Bytes combined = box(first);
  EXPECT_EQ(*base64Decode(first.nonce), Bytes(combined.begin(), combined.begin() + 12));
  // A standard box: nonce, then ciphertext and tag, with no associated data.
  const std::string json = NotificationSeal::payloadJSON(samplePayload());
  EXPECT_EQ(crypto::AesGcm::open(key.bytes(), ByteView(combined).first(12), ByteView(combined).subspan(12)),
            Bytes(json.begin(), json.end()));
}

TEST(NotificationSeal, OpeningFailsQuietlyOnAnyDamageButIgnoresTheNonceField) {
  const auto key = makeKey(3);
  const auto sealed = *NotificationSeal::seal(samplePayload(), key);
  EXPECT_FALSE(NotificationSeal::unseal(sealed, makeKey(4))) << "wrong key";

  for (std::size_t at : {std::size_t{0}, std::size_t{20}, box(sealed).size() - 1}) {
    Bytes damaged = box(sealed);
    damaged[at] ^= 1;
    EXPECT_FALSE(NotificationSeal::unseal({base64Encode(damaged), sealed.nonce}, key)) << at;
  }
  EXPECT_FALSE(NotificationSeal::unseal({sealed.ciphertext + "\n", sealed.nonce}, key)) << "not strict Base64";
  EXPECT_FALSE(NotificationSeal::unseal({base64Encode(Bytes(27)), sealed.nonce}, key)) << "shorter than a box";
  EXPECT_EQ(NotificationSeal::unseal({sealed.ciphertext, "AAAAAAAAAAAAAAAA"}, key), samplePayload());

  // A box whose JSON lacks a required key opens to nothing.
  const std::string json = R"({"app":"a","subtitle":"s","body":"b","at":0})";
  Bytes noTitle(12 + json.size() + 16);
  ASSERT_TRUE(crypto::AesGcm::sealInto(key.bytes(), ByteView(noTitle).first(12), asBytes(json), {},
                                       std::span(noTitle).subspan(12)));
  EXPECT_FALSE(NotificationSeal::unseal({base64Encode(noTitle), ""}, key));
}

TEST(NotificationSeal, OpenAnyReportsWhichOwnersKeyOpenedIt) {
  const auto sealed = *NotificationSeal::seal(samplePayload(), makeKey(6));
  std::map<std::string, NotificationSeal::Key> keys;
  keys.emplace("mac-a", makeKey(5));
  keys.emplace("mac-b", makeKey(6));
  const auto opened = NotificationSeal::openAny(sealed, keys);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, "mac-b");
  EXPECT_EQ(opened->second, samplePayload());
  keys.erase("mac-b");
  EXPECT_FALSE(NotificationSeal::openAny(sealed, keys));
  EXPECT_FALSE(NotificationSeal::openAny(sealed, {}));
}

TEST(NotificationSeal, KeysAreExactly32Bytes) {
  for (std::size_t length : {0u, 31u, 33u}) {
    EXPECT_EQ(NotificationSeal::key(Bytes(length, 1)).error().kind, Kind::badKey) << length;
  }
  const auto fresh = NotificationSeal::newKey();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes().size(), 32u);
  EXPECT_FALSE(*fresh == *NotificationSeal::newKey());
}

}  // namespace
}  // namespace tavrel

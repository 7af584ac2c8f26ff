#include "core/models/tavrel_pairing_payload.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using Error = TavrelPairingPayloadError;

TEST(TavrelPairingPayload, WritesCompactJsonWithEscapedSlashes) {
  const TavrelPairingPayload payload{1, "nodeab/cd+ef==", "s3cr3t", "Anna’s Mac mini / Studio"};
  auto text = payload.encodeString();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"v":1,"ticket":"nodeab\/cd+ef==","enrollSecret":"s3cr3t",)"
                   R"("displayName":"Anna’s Mac mini \/ Studio"})");
  EXPECT_EQ(TavrelPairingPayload::parse(*text), payload) << "the slash reads back unchanged";
  EXPECT_EQ(TavrelPairingPayload::parse("\n\n  " + *text + " \r\n\t"), payload) << "blank lines around it";
}

TEST(TavrelPairingPayload, ParseTellsAnOldCodeFromAnInvalidOne) {
  struct Case {
    const char* label;
    std::string text;
    std::expected<TavrelPairingPayload, Error> expected;
  };
  const Case cases[] = {
      {"later version, unknown keys ignored", R"({"v":7,"ticket":"t","enrollSecret":"e","displayName":"","extra":[1]})",
       TavrelPairingPayload{7, "t", "e", ""}},
      {"no displayName", R"({"v":1,"ticket":"t","enrollSecret":"e"})", std::unexpected(Error::legacyTicket)},
      {"v as text", R"({"v":"1","ticket":"t","enrollSecret":"e","displayName":"d"})",
       std::unexpected(Error::legacyTicket)},
      {"broken object", R"({"v":1,"ticket":)", std::unexpected(Error::legacyTicket)},
      {"v 0", R"({"v":0,"ticket":"t","enrollSecret":"e","displayName":"d"})", std::unexpected(Error::invalid)},
      {"v negative", R"({"v":-3,"ticket":"t","enrollSecret":"e","displayName":"d"})", std::unexpected(Error::invalid)},
      {"empty ticket", R"({"v":1,"ticket":"","enrollSecret":"e","displayName":"d"})", std::unexpected(Error::invalid)},
      {"empty secret", R"({"v":1,"ticket":"t","enrollSecret":"","displayName":"d"})", std::unexpected(Error::invalid)},
      {"bare ticket", "nodeabcdef0123456789", std::unexpected(Error::invalid)},
      {"empty", "", std::unexpected(Error::invalid)},
      {"blank", " \n ", std::unexpected(Error::invalid)},
      {"array", R"([{"v":1}])", std::unexpected(Error::invalid)},
      {"not UTF-8", "{\"v\":1,\"ticket\":\"\xFF\"}", std::unexpected(Error::invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TavrelPairingPayload::parse(c.text), c.expected);
  }
}

TEST(TavrelPairingPayload, HostileTextsFailCleanly) {
  // A pasted code is outside input: deep nesting must neither crash nor be accepted.
  EXPECT_EQ(TavrelPairingPayload::parse(std::string(200000, '[') + std::string(200000, ']')),
            std::unexpected(Error::invalid));
  EXPECT_EQ(TavrelPairingPayload::parse("{\"v\":1,\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}"),
            std::unexpected(Error::legacyTicket));
  EXPECT_EQ(TavrelPairingPayload::parse(std::string("{\"v\":1,\0\"ticket\":\"t\"}", 22)),
            std::unexpected(Error::legacyTicket));
}

TEST(TavrelPairingPayload, EncodeFailsForTextThatIsNotUTF8) {
  const TavrelPairingPayload payload{1, "t", "e", "bad \xC3\x28 name"};
  EXPECT_EQ(payload.encodeString(), std::unexpected(Error::encodeFailed));
}

TEST(TavrelPairingPayload, ErrorSentences) {
  EXPECT_EQ(errorDescription(Error::invalid),
            "That pairing code isn’t valid. On your computer, choose Add a Device and try again.");
  EXPECT_EQ(errorDescription(Error::legacyTicket),
            "That pairing code has expired. On your computer, choose Add a Device to get a new one.");
  EXPECT_EQ(errorDescription(Error::encodeFailed), "Could not build pairing code.");
}

}  // namespace
}  // namespace tavrel

#include "base/base64.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  const Bytes all = [] {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = std::uint8_t(i);
    return b;
  }();
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, RefusesEveryTextThatIsNotTheCanonicalForm) {
  for (std::string_view text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm9-", "=Zm9", "Zg==Zg==",
                                "Zm8=Zm9v"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tavrel

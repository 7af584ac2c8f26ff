#include "base/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "tests/support/hex_bytes.h"

namespace tavrel::crypto {
namespace {

using testing::hexBytes;
using testing::hexText;

Bytes counting(std::uint8_t from, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

struct Vector {
  const char* name;
  Bytes salt;
  Bytes ikm;
  Bytes info;
  std::size_t length;
  const char* okm;
};

TEST(Hkdf, MatchesRfc5869TestCases) {
  const Vector vectors[] = {
      {"basic", counting(0x00, 13), Bytes(22, 0x0b), counting(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", counting(0x60, 80), counting(0x00, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", {}, Bytes(22, 0x0b), {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    auto okm = hkdfSha256(v.salt, v.ikm, v.info, v.length);
    ASSERT_TRUE(okm.has_value()) << v.name;
    EXPECT_EQ(hexText(okm->view()), v.okm) << v.name;

    Bytes into(v.length);
    ASSERT_TRUE(hkdfSha256Into(v.salt, v.ikm, v.info, into).has_value()) << v.name;
    EXPECT_EQ(hexText(into), v.okm) << v.name;
  }
}

TEST(Hkdf, OutputLengthOutsideTheRangeIsRefused) {
  const Bytes ikm(32, 1);
  EXPECT_EQ(hkdfSha256({}, ikm, {}, 0).error(), CryptoError::invalidArgument);
  EXPECT_EQ(hkdfSha256({}, ikm, {}, kHkdfSha256MaxLength + 1).error(), CryptoError::invalidArgument);
  auto longest = hkdfSha256({}, ikm, {}, kHkdfSha256MaxLength);
  ASSERT_TRUE(longest.has_value());
  // A shorter output is a prefix of a longer one with the same inputs.
  auto shorter = hkdfSha256({}, ikm, {}, 40);
  EXPECT_EQ(Bytes(shorter->view().begin(), shorter->view().end()),
            Bytes(longest->view().begin(), longest->view().begin() + 40));
}

TEST(Hkdf, EmptyInputKeyMaterialIsAllowed) {
  // HKDF is defined for an empty IKM; a label-only derivation must not fail.
  auto okm = hkdfSha256(asBytes("salt"), {}, asBytes("info"), 32);
  ASSERT_TRUE(okm.has_value());
  EXPECT_NE(okm->view()[0] | okm->view()[1] | okm->view()[2], 0);
}

}  // namespace
}  // namespace tavrel::crypto

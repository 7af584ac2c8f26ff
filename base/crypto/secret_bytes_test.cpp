#include "base/crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/crypto/random.h"

namespace tavrel::crypto {
namespace {

TEST(SecretBytes, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  const Bytes raw{1, 2, 3, 4};
  SecretBytes a = SecretBytes::copyOf(raw);
  SecretBytes b = a;
  b.mutableView()[0] = 9;
  EXPECT_EQ(a.view()[0], 1);
  EXPECT_FALSE(a == b);

  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(Bytes(c.view().begin(), c.view().end()), raw);
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(SecretBytes(3), SecretBytes::copyOf(Bytes(3, 0)));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},          {{1, 2, 3}, {1, 2, 3}, true}, {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {1, 2}, false}, {{0}, {}, false},            {{9, 2, 3}, {1, 2, 3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
}

TEST(SecureRandom, FillsEveryRequestedByte) {
  EXPECT_TRUE(randomBytes(0)->empty());
  // Kept as strings: g++ 12 at -O3 warns falsely about comparing byte vectors in a set.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto bytes = randomBytes(32);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 32u);
    seen.insert(std::string(bytes->begin(), bytes->end()));
  }
  EXPECT_EQ(seen.size(), 8u);
  auto secret = randomSecret(32);
  ASSERT_TRUE(secret.has_value());
  EXPECT_FALSE(*secret == SecretBytes(32));
}

}  // namespace
}  // namespace tavrel::crypto

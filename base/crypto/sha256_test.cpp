#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex_bytes.h"

namespace tavrel::crypto {
namespace {

using testing::hexText;

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-2 examples plus the empty message.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, OneShotAndIncrementalMatchTheStandardVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(hexText(sha256(asBytes(v.message))), v.digest) << v.message;
    // Split at every position: the incremental form must not depend on how data arrives.
    for (std::size_t cut = 0; cut <= v.message.size(); ++cut) {
      Sha256 hash;
      hash.update(asBytes(std::string_view(v.message).substr(0, cut)));
      hash.update(asBytes(std::string_view(v.message).substr(cut)));
      EXPECT_EQ(hexText(hash.finish()), v.digest) << v.message << " cut at " << cut;
    }
  }
}

TEST(Sha256, MillionLetterAInPiecesAndReuseAfterReset) {
  Sha256 hash;
  hash.update(asBytes("stale data that reset must drop"));
  hash.reset();
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) hash.update(asBytes(piece));
  EXPECT_EQ(hexText(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  hash.reset();
  hash.update(asBytes("abc"));
  EXPECT_EQ(hexText(hash.finish()), kVectors[1].digest);
}

}  // namespace
}  // namespace tavrel::crypto

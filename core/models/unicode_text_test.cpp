#include "core/models/unicode_text.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(UnicodeText, LowerCaseTrimAndMatch) {
  EXPECT_EQ(lowercased("MacBook \u00C9T\u00C9"), "macbook \u00E9t\u00E9");
  EXPECT_EQ(lowercased("MACBOO\u212A"), "macbook");  // Kelvin sign
  EXPECT_EQ(trimmedWhitespace("\u00A0\t Studio \u2028\n"), "Studio");
  EXPECT_EQ(trimmedWhitespace(" \n"), "");
  EXPECT_EQ(validUTF8("a\xFF" "b"), "a\uFFFDb");
  EXPECT_TRUE(containsIgnoringCase("Built-In Retina", "built-in"));
  EXPECT_FALSE(containsIgnoringCase("Builtin", "built-in"));
}

TEST(UnicodeText, ClippedToUTF8BytesCutsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string clipped;
  };
  const std::string flag = "\U0001F1EB\U0001F1F7";  // two regional indicators, 8 bytes
  const Case cases[] = {
      {"fits whole", "abc", 3, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"no split inside a scalar", "a\u00E9", 2, "a"},
      {"no split inside a cluster", "ae\u0301x", 3, "a"},
      {"a flag is one character", "a" + flag + "b", 8, "a"},
      {"the flag fits", "a" + flag + "b", 9, "a" + flag},
      {"nothing fits", flag, 4, ""},
      {"zero limit", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clippedToUTF8Bytes(c.text, c.limit), c.clipped);
  }
}

// Typed text is paced per character a person sees: a combining accent or a flag is one.
TEST(UnicodeText, CharacterCountCountsClustersNotBytesOrScalars) {
  EXPECT_EQ(characterCount(""), 0u);
  EXPECT_EQ(characterCount("abc"), 3u);
  EXPECT_EQ(characterCount("ae\u0301x"), 3u);
  EXPECT_EQ(characterCount("\U0001F1EB\U0001F1F7!"), 2u);
  EXPECT_EQ(characterCount("a\r\nb"), 3u);
}

}  // namespace
}  // namespace tavrel

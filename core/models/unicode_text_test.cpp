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

}  // namespace
}  // namespace tavrel

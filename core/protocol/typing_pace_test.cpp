#include "core/protocol/typing_pace.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// A stroke at its longest: Shift and Alt down a gap apart, the key held, both up a gap apart,
// and the gap to the next stroke.
TEST(TypingPace, TheLongestTimeCountsEveryCharacterAtItsLongestStroke) {
  EXPECT_DOUBLE_EQ(TypingPace::longestStrokeSeconds, 0.010 + 4 * 0.008 + 0.008);
  EXPECT_DOUBLE_EQ(TypingPace::longestSeconds(""), 0.0);
  EXPECT_DOUBLE_EQ(TypingPace::longestSeconds("abcdef"), 6 * TypingPace::longestStrokeSeconds);
  // One stroke per character a person sees, not per byte.
  EXPECT_DOUBLE_EQ(TypingPace::longestSeconds("e\u0301\u00e9"), 2 * TypingPace::longestStrokeSeconds);
}

}  // namespace
}  // namespace tavrel

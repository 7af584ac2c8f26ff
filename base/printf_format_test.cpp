#include "base/printf_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel {
namespace {

struct Case {
  const char* format;
  std::vector<FormatArg> args;
  const char* expected;
};

TEST(PrintfFormat, RendersTheConversionsCallersUse) {
  const std::vector<Case> cases = {
      {"client=%@ drop — %@", {"ab12cd34", "timeout"}, "client=ab12cd34 drop — timeout"},
      {"%d frames", {42}, "42 frames"},
      {"%llu bytes", {std::uint64_t{18446744073709551615ULL}}, "18446744073709551615 bytes"},
      {"%.1f ms", {3.14159}, "3.1 ms"},
      {"%.0f", {2.5}, "2"},
      {"%5d|%-5d|", {7, 7}, "    7|7    |"},
      {"%x %X", {255u, 255u}, "ff FF"},
      {"100%% done", {1}, "100% done"},
      {"%s and %@", {"a", "b"}, "a and b"},
      {"%ld %zu %lld", {-1L, std::size_t{2}, 3LL}, "-1 2 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderPrintf(c.format, c.args), c.expected) << c.format;
}

TEST(PrintfFormat, MismatchedOrMissingArgumentsAreSafe) {
  std::vector<FormatArg> text{"hello"};
  EXPECT_EQ(renderPrintf("%d", text), "0");
  std::vector<FormatArg> number{12};
  EXPECT_EQ(renderPrintf("%@", number), "12");
  EXPECT_EQ(renderPrintf("%s %s", number), "12 ");
  EXPECT_EQ(renderPrintf("%999999999d", number).size(), 9999u);
  EXPECT_EQ(renderPrintf("trailing %", number), "trailing %");
  EXPECT_EQ(renderPrintf("%y", number), "%y");
}

}  // namespace
}  // namespace tavrel

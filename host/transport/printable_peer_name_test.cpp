#include "host/transport/printable_peer_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

TEST(PrintablePeerName, EscapesWhatCouldForgeALineAndCutsToTheLimit) {
  struct Case {
    std::string raw;
    std::size_t max;
    std::string expected;
  };
  const std::string sixtyFour(64, 'a');
  const Case cases[] = {
      {"Kim's iPhone", 64, "Kim's iPhone"},
      {"iPad\nTavrelMac: forged line", 64, "iPad\\nTavrelMac: forged line"},
      {"a\rb\tc\x1b[31m", 64, "a\\rb\\tc\\u{1b}[31m"},
      {"del\x7f c1\xc2\x85 ls\xe2\x80\xa8", 64, "del\\u{7f} c1\\u{85} ls\\u{2028}"},
      {"rlo\xe2\x80\xae" "654 fsi\xe2\x81\xa8 lrm\xe2\x80\x8e", 64, "rlo\\u{202e}654 fsi\\u{2068} lrm\\u{200e}"},
      {"bad \xff utf8", 64, "bad \xef\xbf\xbd utf8"},
      {"Zoë’s 📱", 64, "Zoë’s 📱"},
      {sixtyFour, 64, sixtyFour},
      {sixtyFour + "b", 64, std::string(63, 'a') + "…"},
      // An escape that does not fit whole is left out, never split.
      {"abcdefgh\n", 9, "abcdefgh…"},
      {"abcdef\x01zz", 10, "abcdef…"},
      {"📱📱📱📱", 3, "📱📱…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printablePeerName(c.raw, c.max), c.expected) << c.raw;
  }
}

TEST(PrintablePeerName, AHugeNameOfEscapesIsCutWithinTheLimit) {
  const std::string huge(4 * 1024 * 1024, '\n');
  std::string expected;
  for (int i = 0; i < 31; ++i) expected += "\\n";
  EXPECT_EQ(printablePeerName(huge, 64), expected + "…");
}

}  // namespace
}  // namespace tavrel

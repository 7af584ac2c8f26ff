#include "host/session/client_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

TEST(ClientText, ControlCharactersAndLineBreaksAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Ana's iPhone", "Ana's iPhone"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\u{0}byte"},
      {"bell\x07 del\x7f", "bell\\u{7} del\\u{7f}"},
      {"para\u2029sep", "para\\u{2029}sep"},
      {"Zoë 📱", "Zoë 📱"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"%@ %d %s", "%@ %d %s"},  // kept as text; never used as a format
  };
  for (const auto& c : cases) EXPECT_EQ(clientTextForLine(c.in), c.out) << c.in;
}

TEST(ClientText, LongTextIsCutToSixtyFourCharacters) {
  EXPECT_EQ(clientTextForLine(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(clientTextForLine(std::string(65, 'a')), std::string(64, 'a') + "…");
  std::string emoji;
  for (int i = 0; i < 70; ++i) emoji += "📱";
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "📱";
  EXPECT_EQ(clientTextForLine(emoji), expected + "…");
  // A 16 MiB name costs no more than its first characters.
  const std::string huge(16 * 1024 * 1024, '\n');
  EXPECT_EQ(clientTextForLine(huge, 3), "\\n\\n\\n…");
}

}  // namespace
}  // namespace tavrel

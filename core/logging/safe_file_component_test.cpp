#include "core/logging/safe_file_component.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(SafeFileComponent, CleansLabelsForFileNames) {
  struct Case {
    std::string label, expected;
  };
  const std::string fifty(50, 'x');
  std::string accented;  // 45 times "e" with a combining acute: 45 characters, 90 scalars
  for (int i = 0; i < 45; ++i) accented += "e\u0301";
  std::string accented40;
  for (int i = 0; i < 40; ++i) accented40 += "e\u0301";
  const Case cases[] = {
      {"Ann's Studio Mac", "Ann_s_Studio_Mac"},
      {"--Büro--", "--Büro--"},
      {"__a___b__", "a_b"},
      {"!!!", "device"},
      {"", "device"},
      {fifty, std::string(40, 'x')},
      {accented, accented40},
      {"../../etc/passwd", "etc_passwd"},
      {"a/b\\c d.e", "a_b_c_d_e"},
      {"iPad Pro (M4) 📱", "iPad_Pro_M4"},
      {"日本語のiPad", "日本語のiPad"},
      {"x\u0663\u00B2y", "x\u0663\u00B2y"},  // digits of other scripts and superscripts are numbers
      {std::string("bad\xff\xfe utf8"), "bad_utf8"},
      {std::string("nul\0tab\tnl\n", 11), "nul_tab_nl"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileComponent(c.label), c.expected) << c.label;
}

}  // namespace
}  // namespace tavrel

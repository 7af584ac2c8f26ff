#include "core/models/machine_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/models/unicode_text.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

TEST(MachineModel, ReadsOneSystemText) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"firmware line", "MacBookPro18,3\n", "MacBookPro18,3"},
      {"blanks around", " \t Mac14,13 \r\n", "Mac14,13"},
      {"cut at the first zero byte", std::string("Macmini9,1\0junk", 15), "Macmini9,1"},
      {"invalid UTF-8 replaced", "Mac\xC3\x28", "Mac\uFFFD("},
      {"only blanks", " \n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "product_name";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(MachineModel::readSystemText(file), c.text);
  }
  EXPECT_EQ(MachineModel::readSystemText(dir / "missing"), std::nullopt);
}

TEST(MachineModel, MachineModelIsNeverEmpty) {
  const std::string model = MachineModel::identifier();
  EXPECT_FALSE(model.empty());
  EXPECT_EQ(validUTF8(model), model);
  EXPECT_EQ(trimmedWhitespace(model), model);
}

}  // namespace
}  // namespace tavrel

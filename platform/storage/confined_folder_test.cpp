#include "platform/storage/confined_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(ConfinedFolder, ListsAndOpensOnlyWhatLiesBeneathIt) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "inner.txt") << "inner";
  std::ofstream(root / "b.txt") << "b";
  std::ofstream(dir / "outside.txt") << "secret";
  fs::create_symlink("sub/inner.txt", root / "a-inside-link");
  fs::create_symlink(dir / "outside.txt", root / "c-outside-link");
  fs::create_symlink(dir.path(), root / "d-folder-link");

  auto folder = ConfinedFolder::openRoot(root);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder->list(),
            (std::vector<std::string>{"a-inside-link", "b.txt", "c-outside-link", "d-folder-link", "sub"}));
  EXPECT_EQ(folder->entryInfo("a-inside-link")->kind, FileInfo::Kind::link);
  EXPECT_EQ(folder->entryInfo("sub")->kind, FileInfo::Kind::folder);
  EXPECT_FALSE(folder->openFolder("d-folder-link"));

  struct Case {
    const char* relative;
    ConfinedFolder::Links links;
    bool opens;
  };
  const Case cases[] = {
      {"sub/inner.txt", ConfinedFolder::Links::none, true},
      {"a-inside-link", ConfinedFolder::Links::none, false},
      {"a-inside-link", ConfinedFolder::Links::beneath, true},
      {"c-outside-link", ConfinedFolder::Links::beneath, false},
      {"d-folder-link/outside.txt", ConfinedFolder::Links::none, false},
      {"d-folder-link/outside.txt", ConfinedFolder::Links::beneath, false},
      {"../outside.txt", ConfinedFolder::Links::beneath, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto file = folder->openFile(c.relative, c.links);
    EXPECT_EQ(file.has_value(), c.opens);
    if (file) {
      std::string text(16, '\0');
      text.resize(*file->read(std::span(text)));
      EXPECT_EQ(text, "inner");
    }
  }
}

}  // namespace
}  // namespace tavrel

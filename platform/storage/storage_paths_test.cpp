#include "platform/storage/storage_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(StoragePaths, TavrelHomeRootsEveryFolder) {
  testing::ScopedTavrelHome home;
  EXPECT_EQ(StoragePaths::config(), home.path() / "config/tavrel");
  EXPECT_EQ(StoragePaths::applicationSupport(), home.path() / "data/tavrel");
  EXPECT_EQ(StoragePaths::keychain(), home.path() / "data/tavrel/keychain");
  EXPECT_EQ(StoragePaths::groupContainer(), home.path() / "data/tavrel/group.quolm.Tavrel");
  EXPECT_EQ(StoragePaths::temporary(), home.path() / "tmp");
}

bool isPrivateFolderOfOurs(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

TEST(StoragePaths, TemporaryFolderIsAlwaysPrivateAndOurs) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& tmp, const fs::path& elsewhere)> prepare;  // false: cannot set up
    bool used;  // whether the folder found there may be used
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) { return true; }, true},
      {"ours and private", [](const fs::path& t, const fs::path&) { return ::mkdir(t.c_str(), 0700) == 0; }, true},
      {"ours, readable by others",
       [](const fs::path& t, const fs::path&) { return ::mkdir(t.c_str(), 0700) == 0 && ::chmod(t.c_str(), 0755) == 0; },
       true},
      {"ours, writable by others",
       [](const fs::path& t, const fs::path&) { return ::mkdir(t.c_str(), 0700) == 0 && ::chmod(t.c_str(), 01777) == 0; },
       false},
      {"a link to another folder",
       [](const fs::path& t, const fs::path& e) {
         return ::mkdir(e.c_str(), 0700) == 0 && ::symlink(e.c_str(), t.c_str()) == 0;
       },
       false},
      {"a plain file", [](const fs::path& t, const fs::path&) { return bool(std::ofstream(t) << "x"); }, false},
      {"someone else's",
       [](const fs::path& t, const fs::path&) {
         return ::mkdir(t.c_str(), 0700) == 0 && ::chown(t.c_str(), 65534, 65534) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    testing::ScopedTavrelHome home;
    const fs::path tmp = home.path() / "tmp";
    if (!c.prepare(tmp, home.path() / "elsewhere")) {
      // Giving a folder away needs privileges the test may not have.
      std::cout << "[ skipped case ] " << c.name << "\n";
      continue;
    }
    const fs::path chosen = StoragePaths::temporary();
    EXPECT_TRUE(isPrivateFolderOfOurs(chosen)) << c.name << ": " << chosen;
    EXPECT_EQ(chosen == tmp, c.used) << c.name << ": " << chosen;
    EXPECT_EQ(StoragePaths::temporary(), chosen) << c.name << ": the choice is stable";
    if (!c.used) {
      EXPECT_EQ(chosen.parent_path(), home.path()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel

#include "platform/storage/storage_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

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
  EXPECT_EQ(StoragePaths::caches(), home.path() / "cache/tavrel");
}

TEST(StoragePaths, CachesFollowTheXdgFolderThenHome) {
  struct Variable {
    const char* name;
    std::optional<std::string> saved;
  };
  Variable variables[] = {{"TAVREL_HOME", {}}, {"XDG_CACHE_HOME", {}}, {"HOME", {}}};
  for (auto& v : variables) {
    if (const char* value = std::getenv(v.name)) v.saved = value;
  }
  struct Case {
    const char* name;
    const char* xdgCache;
    const char* home;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG cache folder", "/x/cache", "/h", "/x/cache/tavrel"},
      {"an empty XDG value is no value", "", "/h", "/h/.cache/tavrel"},
      {"home only", nullptr, "/h", "/h/.cache/tavrel"},
      {"nothing set: no cache folder", nullptr, nullptr, ""},
  };
  ::unsetenv("TAVREL_HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.xdgCache ? ::setenv("XDG_CACHE_HOME", c.xdgCache, 1) : ::unsetenv("XDG_CACHE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(StoragePaths::caches(), c.expected);
  }
  for (const auto& v : variables) v.saved ? ::setenv(v.name, v.saved->c_str(), 1) : ::unsetenv(v.name);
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

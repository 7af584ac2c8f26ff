#include "platform/storage/file_landing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileLanding, TheDownloadDirOfUserDirs) {
  const fs::path home = "/home/anna";
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home), home / "Downloads");
  EXPECT_EQ(FileLanding::parseDownloadDir("# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                          "  XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"  \n",
                                          home),
            home / "Téléchargements");
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=\"/data/in\"", home), fs::path("/data/in"));
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=\"$HOME/\"", home), home);
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"", home), home / "My \"Files\"");
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=\"relative/x\"", home), std::nullopt);
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=$HOME/unquoted", home), std::nullopt);
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_MUSIC_DIR=\"$HOME/Music\"", home), std::nullopt);
  EXPECT_EQ(FileLanding::parseDownloadDir("XDG_DOWNLOAD_DIR=\"$HOME/a/../b\"", home), home / "b");
}

TEST(FileLanding, TheDownloadsFolderUnderTavrelHomeIsMadeOrNamedByUserDirs) {
  testing::ScopedTavrelHome home;
  EXPECT_EQ(FileLanding::downloadsFolder(), home.path() / "Downloads");
  EXPECT_TRUE(fs::is_directory(home.path() / "Downloads"));
  fs::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  EXPECT_EQ(FileLanding::downloadsFolder(), home.path() / "Incoming");
  // A file where the folder should be is no folder.
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/afile\"\n";
  std::ofstream(home.path() / "afile") << "x";
  EXPECT_EQ(FileLanding::downloadsFolder(), std::nullopt);
}

TEST(FileLanding, PlacingNeverReplaces) {
  testing::TempDir dir;
  std::ofstream(dir / "part") << "new";
  std::ofstream(dir / "taken") << "old";
  const auto refused = FileLanding::placeWithoutReplacing(dir / "part", dir / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StorageError::Code::duplicate);
  EXPECT_EQ(readAll(dir / "taken"), "old");
  EXPECT_EQ(readAll(dir / "part"), "new");
  // A dangling link counts as taken too.
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_FALSE(FileLanding::placeWithoutReplacing(dir / "part", dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(FileLanding::placeWithoutReplacing(dir / "part", dir / "free"));
  EXPECT_EQ(readAll(dir / "free"), "new");
  EXPECT_FALSE(FileLanding::exists(dir / "part"));
  // Replacing is a separate, explicit step.
  std::ofstream(dir / "next") << "newer";
  ASSERT_TRUE(FileLanding::placeReplacing(dir / "next", dir / "taken"));
  EXPECT_EQ(readAll(dir / "taken"), "newer");
  EXPECT_TRUE(FileLanding::remove(dir / "absent"));
  EXPECT_TRUE(FileLanding::availableBytes(dir.path()).has_value());
}

}  // namespace
}  // namespace tavrel

#include "platform/storage/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST(AtomicFile, WritesAndReadsBackWithTheModeAskedForWhateverTheUmask) {
  testing::TempDir dir;
  const fs::path file = dir / "value.bin";
  mode_t previous = ::umask(0);  // a permissive umask must not widen the file
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100 * 1024 + 3}}) {
    const Bytes content = pattern(size, static_cast<std::uint8_t>(size));
    auto stamp = AtomicFile::write(file, content);
    ASSERT_TRUE(stamp.has_value()) << size;
    FileStamp readStamp;
    auto back = AtomicFile::read(file, AtomicFile::kDefaultReadLimit, &readStamp);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_EQ(*back, content) << size;
    EXPECT_EQ(readStamp, *stamp) << "the stamp a write returns is the file's";
    EXPECT_EQ(modeOf(file), 0600u);
  }
  ASSERT_TRUE(AtomicFile::write(dir / "shared.txt", asBytes("x"), 0644).has_value());
  ::umask(previous);
  EXPECT_EQ(modeOf(dir / "shared.txt"), 0644u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"shared.txt", "value.bin"})) << "no temporaries left";
}

TEST(AtomicFile, EveryReplaceChangesTheStamp) {
  testing::TempDir dir;
  const fs::path file = dir / "f";
  auto first = AtomicFile::write(file, asBytes("same"));
  auto second = AtomicFile::write(file, asBytes("same"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(AtomicFile::stamp(file).value(), *second);
  EXPECT_EQ(AtomicFile::stamp(dir / "missing").value(), std::nullopt);
}

TEST(AtomicFile, ReadFailuresAreTyped) {
  testing::TempDir dir;
  ASSERT_TRUE(AtomicFile::write(dir / "big", Bytes(2000, 1)).has_value());
  fs::create_directory(dir / "folder");
  EXPECT_EQ(AtomicFile::read(dir / "missing").error().code, StorageError::Code::notFound);
  EXPECT_EQ(AtomicFile::read(dir / "big", 1999).error().code, StorageError::Code::tooLarge);
  EXPECT_EQ(AtomicFile::read(dir / "big", 2000)->size(), 2000u);
  EXPECT_EQ(AtomicFile::read(dir / "folder").error().code, StorageError::Code::ioFailure);
  EXPECT_EQ(AtomicFile::write(dir / "no-such-folder" / "f", asBytes("x")).error().code, StorageError::Code::notFound);
}

TEST(AtomicFile, CreateNeverReplaces) {
  testing::TempDir dir;
  ASSERT_TRUE(AtomicFile::create(dir / "item", asBytes("first")).has_value());
  auto again = AtomicFile::create(dir / "item", asBytes("second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, StorageError::Code::duplicate);
  EXPECT_EQ(*AtomicFile::read(dir / "item"), Bytes(asBytes("first").begin(), asBytes("first").end()));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"item"});
}

TEST(AtomicFile, AnInterruptedWriteLeavesTheOldVersion) {
  testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  ASSERT_TRUE(AtomicFile::write(file, asBytes("old")).has_value());
  const Bytes old(asBytes("old").begin(), asBytes("old").end());
  {
    // Written and synced but never put in place: what a crash before the rename leaves.
    auto staged = StagedFile::write(file, asBytes("new"));
    ASSERT_TRUE(staged.has_value());
    EXPECT_TRUE(AtomicFile::isTemporaryName(staged->temporaryPath().filename().string()));
    EXPECT_EQ(*AtomicFile::read(file), old);
  }
  EXPECT_EQ(*AtomicFile::read(file), old);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"}) << "a dropped write cleans up";

  // A temporary that a crashed process left behind is just an unrelated file.
  std::ofstream(dir / ".settings.json.tmp-Ab12Cd") << "torn ne";
  EXPECT_EQ(*AtomicFile::read(file), old);
  ASSERT_TRUE(AtomicFile::write(file, asBytes("newer")).has_value());
  EXPECT_EQ(AtomicFile::read(file)->size(), 5u);
  EXPECT_FALSE(AtomicFile::isTemporaryName("settings.json"));
}

}  // namespace
}  // namespace tavrel

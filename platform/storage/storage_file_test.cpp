#include "platform/storage/storage_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StorageFile, WritesAndReadsAtOffsetsAndInSequence) {
  testing::TempDir dir;
  auto file = StorageFile::create(dir / "log", 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeAt(0, std::string_view("hello world")));
  ASSERT_TRUE(file->writeAt(6, std::string_view("there")));
  ASSERT_TRUE(file->truncate(9));
  EXPECT_EQ(file->info()->size, 9u);
  ASSERT_TRUE(file->close());
  EXPECT_EQ(contents(dir / "log"), "hello the");

  auto reader = StorageFile::openForReading(dir / "log");
  ASSERT_TRUE(reader);
  std::string head(5, '\0');
  EXPECT_EQ(reader->readAt(6, std::span(head)), 3u);  // short at the end
  EXPECT_EQ(head.substr(0, 3), "the");
  EXPECT_EQ(reader->readAt(9, std::span(head)), 0u);
  EXPECT_EQ(reader->read(std::span(head)), 5u);  // the position was not moved by readAt
  EXPECT_EQ(head, "hello");
}

TEST(StorageFile, OpeningFailuresAreTyped) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::expected<StorageFile, StorageError> opened;
    StorageError::Code code;
  };
  std::ofstream(dir / "present") << "x";
  Case cases[] = {
      {"missing for reading", StorageFile::openForReading(dir / "missing"), StorageError::Code::notFound},
      {"missing for update", StorageFile::openForUpdate(dir / "missing"), StorageError::Code::notFound},
      {"new over an existing file", StorageFile::createNew(dir / "present"), StorageError::Code::duplicate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.opened);
    EXPECT_EQ(c.opened.error().code, c.code);
    EXPECT_NE(c.opened.error().systemError, 0);
  }
}

TEST(StorageFile, SetModeTightensAReplacedFile) {
  testing::TempDir dir;
  std::ofstream(dir / "wide") << "old";
  ASSERT_EQ(::chmod((dir / "wide").c_str(), 0644), 0);
  auto file = StorageFile::create(dir / "wide", 0600);  // an existing file keeps its mode
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info()->mode & 0777, 0644u);
  ASSERT_TRUE(file->setMode(0600));
  EXPECT_EQ(file->info()->mode & 0777, 0600u);
  EXPECT_EQ(file->info()->size, 0u);
}

}  // namespace
}  // namespace tavrel

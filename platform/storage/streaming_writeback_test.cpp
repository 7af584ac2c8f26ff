#include "platform/storage/streaming_writeback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(StreamingWriteback, AFileGrownInUnevenPiecesKeepsEveryByteInOrder) {
  testing::TempDir dir;
  auto file = StorageFile::createNew(dir / "part", 0600);
  ASSERT_TRUE(file);
  constexpr std::uint64_t kStep = 64 * 1024;
  StreamingWriteback writeback(kStep);
  std::string expected;
  std::uint64_t written = 0;
  // Pieces smaller than a step, one spanning several steps, and an end off the step grid.
  for (const std::size_t piece : {1000u, 70'000u, 300'000u, 5u, 65'536u, 12'345u}) {
    std::string bytes(piece, '\0');
    for (std::size_t i = 0; i < piece; ++i) bytes[i] = static_cast<char>((written + i) * 131 % 251);
    ASSERT_TRUE(file->writeAt(static_cast<std::int64_t>(written), std::string_view(bytes)));
    written += piece;
    expected += bytes;
    ASSERT_TRUE(writeback.grew(*file, written)) << written;
  }
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  std::ifstream in(dir / "part", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
}

TEST(StreamingWriteback, ADeviceIsLeftToTheFinalSyncAndAClosedFileIsAFailure) {
  auto device = StorageFile::openForUpdate("/dev/null");
  ASSERT_TRUE(device);
  auto refused = device->writeBack(0, 4096, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StorageError::Code::invalidValue);
  StreamingWriteback onDevice(4096);
  EXPECT_TRUE(onDevice.grew(*device, 5 * 4096));

  testing::TempDir dir;
  auto file = StorageFile::createNew(dir / "part", 0600);
  ASSERT_TRUE(file);
  StorageFile gone = std::move(*file);
  ASSERT_TRUE(gone.close());
  StreamingWriteback onClosed(4096);
  const auto failed = onClosed.grew(gone, 2 * 4096);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().systemError, EBADF);
}

}  // namespace
}  // namespace tavrel

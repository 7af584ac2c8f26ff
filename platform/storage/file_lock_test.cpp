#include "platform/storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
  testing::TempDir dir;
  const fs::path lockFile = dir / ".lock";
  auto otherHolderCanLock = [&] {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return locked;
  };
  {
    FileLock lock(lockFile);
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(otherHolderCanLock());
  }
  EXPECT_TRUE(otherHolderCanLock());

  // Never through a link: a planted one leaves the caller without a lock, not locking elsewhere.
  fs::create_symlink(dir / "elsewhere", dir / ".planted");
  FileLock planted(dir / ".planted");
  EXPECT_FALSE(planted.isHeld());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Asked only if free, a lock another holder keeps is not waited for: the caller learns at once.
TEST(FileLock, IfFreeTakesNothingWhileAnotherHolds) {
  testing::TempDir dir;
  const fs::path lockFile = dir / ".lock";
  {
    FileLock first(lockFile, FileLock::Wait::ifFree);
    ASSERT_TRUE(first.isHeld());
    FileLock second(lockFile, FileLock::Wait::ifFree);
    EXPECT_FALSE(second.isHeld());
  }
  FileLock afterwards(lockFile, FileLock::Wait::ifFree);
  EXPECT_TRUE(afterwards.isHeld());
}

}  // namespace
}  // namespace tavrel

#include "platform/storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel {

FileLock::FileLock(const std::filesystem::path& path, Wait wait)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (fd_ < 0) return;
  const int operation = wait == Wait::ifFree ? LOCK_EX | LOCK_NB : LOCK_EX;
  int result;
  while ((result = ::flock(fd_, operation)) != 0 && errno == EINTR) {
  }
  held_ = result == 0;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace tavrel

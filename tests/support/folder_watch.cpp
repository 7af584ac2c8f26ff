#include "tests/support/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/check.h"

namespace tavrel::testing {

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
  notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  TAVREL_CHECK(notices_ >= 0, "inotify is not available");
  std::filesystem::create_directories(folder);
  const int watch = ::inotify_add_watch(notices_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  TAVREL_CHECK(watch >= 0, "the test folder cannot be watched");
}

FolderWatch::~FolderWatch() {
  if (notices_ >= 0) ::close(notices_);
}

bool FolderWatch::awaitChange(std::chrono::steady_clock::time_point end) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{.fd = notices_, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;  // interrupted: look again
  if (ready == 0) return false;
  // Take every notice queued so far: one look at the files answers them all.
  std::array<char, 4096> notices{};
  while (::read(notices_, notices.data(), notices.size()) > 0) {
  }
  return true;
}

}  // namespace tavrel::testing

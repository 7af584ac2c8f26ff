#pragma once

#include <filesystem>

namespace tavrel {

// An exclusive advisory lock between processes on a lock file (made 0600 when missing, never
// through a symbolic link), held for the object's life. When the file cannot be opened there is
// no lock and `isHeld()` says so; callers that only narrow a race go on without one.
class FileLock {
 public:
  // `untilFree` waits while another process holds the lock; `ifFree` takes it only when nobody
  // holds it, and otherwise holds nothing at once.
  enum class Wait : bool { untilFree, ifFree };
  explicit FileLock(const std::filesystem::path& path, Wait wait = Wait::untilFree);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool isHeld() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tavrel

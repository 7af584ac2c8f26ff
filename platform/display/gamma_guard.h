#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/output_gamma.h"

namespace tavrel {

// The scan-out tables a process darkened, kept in a file while they are dark so that the next
// start can put them back when the process ended without doing so (a crash, a kill). The
// writer holds a lock beside the file for as long as it lives; the lock going with the
// process is what tells a second start that the tables were left behind, not still in use.
class GammaGuard {
 public:
  // `file` in a folder of this user; `screen` names the display server the tables belong to
  // (a file written for another one is never applied here).
  GammaGuard(std::filesystem::path file, std::string screen);
  ~GammaGuard();
  GammaGuard(const GammaGuard&) = delete;
  GammaGuard& operator=(const GammaGuard&) = delete;

  // The tables a process that has ended left dark on this screen; the guard then holds the
  // lock until `clear()`. Nothing when there is no file, it is unreadable or for another
  // screen, or its writer still runs.
  std::optional<std::vector<GammaOutput>> leftBehind();
  // Keeps `saved` (the tables as they were before darkening) in the file, taking the lock
  // first; false when the lock is another process's or the file cannot be written.
  bool record(const std::vector<GammaOutput>& saved);
  // Nothing is dark any more: removes the file and lets the lock go.
  void clear();

 private:
  bool lock();
  void unlock();

  std::filesystem::path file_;
  std::string screen_;
  int lockFd_ = -1;
};

}  // namespace tavrel

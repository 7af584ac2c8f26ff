#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// One input device taken out of play, and the master it was attached to.
struct HeldDevice {
  int id = 0;
  std::string name;
  int master = 0;
  std::string masterName;
  bool operator==(const HeldDevice&) const = default;
};

// The devices a process holds, kept in a file while it holds them, so that the next start can
// give them back when the process ended without doing so. The writer holds a lock beside the
// file for as long as it holds devices: the lock going with the process is what tells a
// second start that the devices were left behind, not still held.
class HeldDevicesGuard {
 public:
  // `file` in a folder of this user; `screen` names the display server the devices belong to.
  HeldDevicesGuard(std::filesystem::path file, std::string screen);
  ~HeldDevicesGuard();
  HeldDevicesGuard(const HeldDevicesGuard&) = delete;
  HeldDevicesGuard& operator=(const HeldDevicesGuard&) = delete;

  // What a process that has ended left held on this screen; the guard then holds the lock
  // until clear(). Nothing when there is no file, it is unreadable or for another screen, or
  // its writer still runs.
  std::optional<std::vector<HeldDevice>> leftBehind();
  // Keeps `held` in the file, taking the lock first; false when the lock is another
  // process's or the file cannot be written.
  bool record(const std::vector<HeldDevice>& held);
  // Nothing is held any more: removes the file and lets the lock go.
  void clear();

 private:
  bool lock();

  std::filesystem::path file_;
  std::string screen_;
  int lockFd_ = -1;
};

}  // namespace tavrel

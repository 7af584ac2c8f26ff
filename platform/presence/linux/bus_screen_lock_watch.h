#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/presence/screen_lock_watch.h"

struct sd_bus;
struct sd_bus_message;

namespace tavrel {

// The screen counts as locked while logind says this session is locked (its LockedHint, on
// the system bus) or the desktop's screen saver says it is active (org.freedesktop.ScreenSaver
// or org.gnome.ScreenSaver on the session bus, whichever the desktop runs). Their change
// announcements are taken only from the owners of those names. One thread reads both buses.
class BusScreenLockWatch final : public ScreenLockWatch {
 public:
  // Null when neither bus answers.
  static std::shared_ptr<BusScreenLockWatch> open(ScreenLockWatchOptions options);
  ~BusScreenLockWatch() override;

  bool start(Executor& executor, Handler handler) override;
  void stop() override;

 private:
  struct Reader;
  explicit BusScreenLockWatch(ScreenLockWatchOptions options);

  ScreenLockWatchOptions options_;
  std::mutex mutex_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace tavrel

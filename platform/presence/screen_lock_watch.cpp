#include "platform/presence/screen_lock_watch.h"

#include "platform/presence/linux/bus_screen_lock_watch.h"
#include "platform/presence/sim/sim_screen_lock_watch.h"

namespace tavrel {

std::shared_ptr<ScreenLockWatch> makeScreenLockWatch(ScreenLockWatchKind kind, const ScreenLockWatchOptions& options) {
  if (kind == ScreenLockWatchKind::bus) return BusScreenLockWatch::open(options);
  return std::make_shared<SimScreenLockWatch>();
}

}  // namespace tavrel

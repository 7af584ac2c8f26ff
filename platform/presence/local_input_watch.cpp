#include "platform/presence/local_input_watch.h"

#include "platform/presence/linux/x11_local_input_watch.h"
#include "platform/presence/sim/sim_local_input_watch.h"

namespace tavrel {

std::shared_ptr<LocalInputWatch> makeLocalInputWatch(LocalInputWatchKind kind, const std::string& displayName) {
  if (kind == LocalInputWatchKind::x11) return X11LocalInputWatch::open(displayName);
  return std::make_shared<SimLocalInputWatch>();
}

}  // namespace tavrel

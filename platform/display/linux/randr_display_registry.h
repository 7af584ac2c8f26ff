#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/display/display_registry.h"

// Xlib's own header defines macros (None, Bool, Status) that clash with other code; only
// the connection type is needed here.
struct _XDisplay;

namespace tavrel {

// The displays of an X server as RandR 1.5 monitors see them, read-only. One display per
// monitor; its identifier is the monitor's first output (stable while the output exists),
// or, for a monitor without outputs, its name atom with the top bit set (XIDs never have
// it). Points are pixels (scale 1). The primary monitor is the main display, else the one
// at the origin, else the first. A monitor with the same rectangle as an earlier one mirrors
// it. Online: every monitor; active: those RandR lists as active.
//
// A thread watches the server's RandR and root-window property events and raises the change
// notice when the table it reads afterwards differs from the last one.
class RandrDisplayRegistry : public DisplayRegistry {
 public:
  // `displayName` null means $DISPLAY. Null when unreachable or without RandR 1.5.
  static std::unique_ptr<RandrDisplayRegistry> open(const char* displayName = nullptr);
  ~RandrDisplayRegistry() override;

  std::vector<DisplayRecord> displays() const override;

 private:
  RandrDisplayRegistry(_XDisplay* queries, _XDisplay* events, int wakeFd);
  void watch();

  mutable std::mutex queryMutex_;
  _XDisplay* queries_;
  _XDisplay* events_;
  int wakeFd_;
  std::thread watcher_;
};

}  // namespace tavrel

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "core/models/display_info.h"
#include "host/capture/host_capture_surface.h"

namespace tavrel {

class HostBackdropCache;

// The unit of capture the session works with: a surface, the backdrop cache of its pictures,
// the display it is bound to (none for the pinned capture, which follows the pinned display)
// and the session's bookkeeping for it. It decides nothing itself. Main actor only.
class HostCapture {
 public:
  HostCapture(std::shared_ptr<HostCaptureSurface> surface, std::shared_ptr<HostBackdropCache> backdropCache,
              std::optional<DisplayID> fixedDisplayID);
  ~HostCapture();
  HostCapture(const HostCapture&) = delete;
  HostCapture& operator=(const HostCapture&) = delete;

  const std::shared_ptr<HostCaptureSurface>& surface() const { return surface_; }
  const std::shared_ptr<HostBackdropCache>& backdropCache() const { return backdropCache_; }
  std::optional<DisplayID> fixedDisplayID() const { return fixedDisplayID_; }

  // " (display 5)" for a target bound to a display, "" for the pinned capture.
  std::string logDisplaySuffix() const;
  // Cancels a pending retry and starts the next run afresh.
  void cancelRestartRetry();

  std::optional<DisplayInfo> displayInfo;
  TimerHandle lingerWork;        // the pending delayed stop
  TimerHandle restartRetryWork;  // the pending restart retry
  int restartAttempt = 0;
  std::string restartOrigin;
  int cursorDecision = 0;

 private:
  const std::shared_ptr<HostCaptureSurface> surface_;
  const std::shared_ptr<HostBackdropCache> backdropCache_;
  const std::optional<DisplayID> fixedDisplayID_;
};

}  // namespace tavrel

#include "host/capture/host_capture.h"

namespace tavrel {

HostCapture::HostCapture(std::shared_ptr<HostCaptureSurface> surface, std::shared_ptr<HostBackdropCache> backdropCache,
                         std::optional<DisplayID> fixedDisplayID)
    : surface_(std::move(surface)), backdropCache_(std::move(backdropCache)), fixedDisplayID_(fixedDisplayID) {}

HostCapture::~HostCapture() {
  // Work items of a target that is gone never run.
  lingerWork.cancel();
  restartRetryWork.cancel();
}

std::string HostCapture::logDisplaySuffix() const {
  return fixedDisplayID_ ? " (display " + std::to_string(*fixedDisplayID_) + ")" : std::string();
}

void HostCapture::cancelRestartRetry() {
  restartRetryWork.cancel();
  restartRetryWork = TimerHandle();
  restartAttempt = 0;
  restartOrigin.clear();
}

}  // namespace tavrel

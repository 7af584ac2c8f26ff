// What a client's departure leaves to capture management: its own capture's stop, the device
// grace watch a minute after the last authorised device left, and the link-probe targets.

#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

// A minute after the last authorised device left, the local-activity watch is looked at again:
// by then that device no longer counts as recent.
Task<void> deviceGraceWatch(std::weak_ptr<SessionCaptureManager> weak) {
  const bool elapsed = co_await sleep(SessionCaptureManager::kDeviceGraceSeconds);
  if (!elapsed) co_return;
  auto self = weak.lock();
  auto s = self ? self->service() : nullptr;
  if (!s || !s->authorizedClients().empty()) co_return;
  self->updateLocalActivityWatch();
}

}  // namespace

void SessionCaptureManager::updateLocalActivityWatch() {
  if (env_.updateLocalActivityWatch) env_.updateLocalActivityWatch();
}

void SessionCaptureManager::armDeviceGraceWatch() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  s->replaceDeviceGraceWatch(std::make_shared<TaskHandle>(deviceGraceWatch(weakSelf()).start(main())));
}

void SessionCaptureManager::departedCaptureStop(std::shared_ptr<HostCapturePort> capture) {
  if (!capture) return;
  std::weak_ptr<SessionCaptureManager> weak = weakSelf();
  main().post([weak, capture] {
    if (auto self = weak.lock()) self->scheduleSurfaceStop(capture, "its device left");
  });
}

void SessionCaptureManager::refreshLinkProbes() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  if (s->publishLinkProbeTargets()) {
    if (env_.startLinkProbeTimer) env_.startLinkProbeTimer();
  } else if (env_.stopLinkProbeTimer) {
    env_.stopLinkProbeTimer();
  }
}

}  // namespace tavrel

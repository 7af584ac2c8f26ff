// Sleep and wake: devices are told before the machine sleeps and capture pauses; at the wake
// capture restarts for the viewers still there and the starts owed to the wake run. A guard
// acts as the wake when the machine never slept after announcing it.

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/tavrel_user_facing_error.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

void SessionCaptureManager::handleWillSleep() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  isGoingToSleep_ = true;
  ++sleepLatchSerial_;
  willSleepAt_ = {main().clock().wallNow(), main().clock().monotonicNow()};
  armSleepNeverCameCheck(sleepLatchSerial_);

  const auto authorized = s->authorizedClients();
  if (!authorized.empty()) {
    TavrelLogSink::emit("TavrelMac:power willSleep — telling %d device(s) and ending their sessions",
                        static_cast<std::int64_t>(authorized.size()));
    // Each transport sends the sentence and drops the device on its own queue.
    for (auto client : authorized) s->stopClient(client, std::string(TavrelUserFacingError::macWentToSleep));
  }
  for (const auto& [displayID, capture] : sideCaptures_) {
    capture->lingerWork.cancel();
    capture->lingerWork = TimerHandle();
    capture->cancelRestartRetry();
    capture->surface->stop();
  }
  bool anyViewer = false;
  for (const auto& [id, pipeline] : s->clients()) {
    if (pipeline && isActiveViewer(*pipeline)) anyViewer = true;
  }
  if (!anyViewer) return;
  TavrelLogSink::emit("TavrelMac:surface willSleep — pausing SCK (peers=%d)",
                      static_cast<std::int64_t>(s->clients().size()));
  s->pinnedCapture()->lingerWork.cancel();
  s->pinnedCapture()->lingerWork = TimerHandle();
  s->pinnedCapture()->cancelRestartRetry();
  s->surface()->stop();
  s->overlay()->hideAll();
  s->curtain()->hide();
  s->localInputLock()->release();
}

void SessionCaptureManager::armSleepNeverCameCheck(int serial) {
  std::weak_ptr<SessionCaptureManager> weak = weak_from_this();
  main().postAfter(kSleepGuardSeconds, [weak, serial] {
    if (auto self = weak.lock()) self->checkSleepNeverCame(serial);
  });
}

void SessionCaptureManager::checkSleepNeverCame(int serial) {
  requireOn(main());
  auto s = service();
  if (!s || !isGoingToSleep_ || sleepLatchSerial_ != serial || !willSleepAt_) return;
  const double wall = main().clock().wallNow() - willSleepAt_->first;
  const double uptime = main().clock().monotonicNow() - willSleepAt_->second;
  if (wall - uptime > 5.0) {
    armSleepNeverCameCheck(serial);
    return;
  }
  TavrelLogSink::emit("TavrelMac:power willSleep %.0f s ago and the Mac never slept — waking as didWake would", wall);
  handleDidWake();
}

void SessionCaptureManager::handleDidWake() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  isGoingToSleep_ = false;
  willSleepAt_.reset();
  // The relay recheck and the wake-on-network read belong to the transports and power.
  s->refreshCurtain();
  bool anyViewer = false;
  for (const auto& [id, pipeline] : s->clients()) {
    if (pipeline && isActiveViewer(*pipeline)) anyViewer = true;
  }
  for (const auto& [id, desk] : desks_) {
    if (desk.pipeline && isActiveViewer(*desk.pipeline)) anyViewer = true;
  }
  if (!anyViewer) {
    TavrelLogSink::emit("TavrelMac:surface didWake — all viewers inactive; leave SCK stopped");
    startCapturesOwedToWake();
    return;
  }
  TavrelLogSink::emit("TavrelMac:surface didWake — restarting SCK (peers=%d)",
                      static_cast<std::int64_t>(s->clients().size()));
  restartSurface("wake");
  const auto sides = sideCaptures_;
  for (const auto& [displayID, capture] : sides) restartSideCapture(capture, "wake");
  s->refreshCurtain();
  startCapturesOwedToWake();
}

void SessionCaptureManager::displaySleepChanged(bool asleep) {
  requireOn(main());
  auto s = service();
  if (!s || s->isDisplayAsleep() == asleep) return;
  s->setDisplayAsleep(asleep);
  TavrelLogSink::emit("TavrelMac:power display %@", std::string(asleep ? "asleep" : "awake"));
  s->broadcast(msg::HostDisplayState{asleep});
  s->notificationFocusPark()->evaluate();
  if (asleep) return;
  s->fitScreen()->displayDidWake();
  s->pinnedCapture()->cancelRestartRetry();
  const auto state = s->surface()->startState();
  if (state.streaming || state.starting || s->fitScreen()->isEntering() || captureSuspendedForDisplayChange_) {
    return;
  }
  TavrelLogSink::emit("TavrelMac:surface display wake — SCK is down, restarting");
  restartSurface("display wake");
}

void SessionCaptureManager::restartSurface(const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  if (hasActiveViewer(*s->pinnedCapture())) {
    queueCaptureRetarget({pinnedCaptureDisplayID_, reason, true, false, false});
    return;
  }
  TavrelLogSink::emit("TavrelMac:surface restart skipped after %@ — no active viewers", reason);
  s->pinnedCapture()->lingerWork.cancel();
  s->pinnedCapture()->lingerWork = TimerHandle();
  s->pinnedCapture()->cancelRestartRetry();
  s->surface()->stop();
  s->overlay()->hideAll();
}

void SessionCaptureManager::retryClientCaptureOwedToWake(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  auto it = s->clients().find(client);
  if (it == s->clients().end() || !it->second || !s->isPeerAuthorized(client)) return;
  auto pipeline = it->second;
  if (const PipelineState state = pipeline->snapshot(); state.streamingActive || state.streamingStartInFlight) return;
  if (isGoingToSleep_) {
    pipelinesOwedStartAtWake_.insert(client);
    TavrelLogSink::emit("TavrelMac:client=%@ capture retry came due as the Mac sleeps — owed to the wake",
                        client.shortID());
    return;
  }
  pipeline->videoRouteReady();
}

void SessionCaptureManager::startCapturesOwedToWake() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const auto owed = std::exchange(pipelinesOwedStartAtWake_, {});
  for (auto client : owed) {
    auto it = s->clients().find(client);
    if (it == s->clients().end() || !it->second || !s->isPeerAuthorized(client)) continue;
    if (const PipelineState state = it->second->snapshot(); state.streamingActive || state.streamingStartInFlight) {
      continue;
    }
    TavrelLogSink::emit("TavrelMac:client=%@ capture start owed to the wake — starting it", client.shortID());
    it->second->videoRouteReady();
  }
}

}  // namespace tavrel

// Starting captures for clients, the linger before a stop, and retiring a display's capture.

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"
#include "host/session/session_status_texts.h"

namespace tavrel {

namespace {

void cancelLinger(HostCapturePort& capture) {
  capture.lingerWork.cancel();
  capture.lingerWork = TimerHandle();
}

}  // namespace

std::shared_ptr<HostCapturePort> SessionCaptureManager::makeSideCapture(std::uint32_t displayID,
                                                                               const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s) return nullptr;
  auto capture = std::make_shared<HostCapturePort>();
  capture->surface = env_.makeSurface();
  capture->backdropCache = env_.makeBackdropCache ? env_.makeBackdropCache() : nullptr;
  capture->fixedDisplayID = displayID;
  capture->surface->setPreferredDisplayID(displayID);
  capture->displayInfo = displayInfoForDisplay(displayID);
  if (env_.wireSurface) env_.wireSurface(capture->surface);
  std::weak_ptr<SessionCaptureManager> weak = weak_from_this();
  std::weak_ptr<HostCaptureSurfacePort> weakSurface = capture->surface;
  WeakExecutor mainActor = main().weak();
  auto previous = capture->surface->onStreamFailed;
  capture->surface->onStreamFailed = [weak, weakSurface, mainActor, previous](const std::string& text) {
    if (previous) previous(text);
    mainActor.post([weak, weakSurface, text] {
      auto self = weak.lock();
      auto surface = weakSurface.lock();
      if (self && surface) self->handleSurfaceFailure(text, surface);
    });
  };
  sideCaptures_[displayID] = capture;
  TavrelLogSink::emit("TavrelMac:capture of display %u made — %@", static_cast<std::uint64_t>(displayID), reason);
  return capture;
}

Task<CaptureStartResult> SessionCaptureManager::startPinnedCapture(std::optional<HostClientID> client) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return CaptureStartResult{};
  auto pinned = s->pinnedCapture();
  cancelLinger(*pinned);
  if (s->addedDisplayChangeRunning()) {
    TavrelLogSink::emit("TavrelMac:capture start held — an added display is still settling");
    for (int waits = 0; waits < kStartWaitSteps; ++waits) {
      s.reset();
      const bool slept = co_await sleep(kStartWaitStep);
      (void)slept;
      s = service();
      if (!s) co_return CaptureStartResult{};
      if (!s->addedDisplayChangeRunning()) break;
    }
  }
  if (captureSuspendedForDisplayChange_) {
    TavrelLogSink::emit("TavrelMac:capture start held — a display change owns the stream");
    co_return CaptureStartResult{};
  }
  s->permissions()->refresh();
  if (!s->permissions()->hasScreenRecording()) {
    auto permissions = s->permissions();
    s.reset();
    Task<bool> ask = permissions->requestScreenRecording();
    const bool granted = co_await std::move(ask);
    if (!granted) {
      permissions->openScreenRecordingSettings();
      co_return std::unexpected(
          CaptureFailure{CaptureFailureKind::permissionDenied,
                         std::string(session_texts::kScreenRecordingOff)});
    }
    s = service();
    if (!s) co_return CaptureStartResult{};
  }
  updateCaptureFrameRates(client);
  auto surface = s->surface();
  surface->setPreferredDisplayID(pinnedCaptureDisplayID_);
  s.reset();
  Task<CaptureStartResult> start = surface->start();
  auto result = co_await std::move(start);
  s = service();
  if (!s) co_return result;
  if (result) {
    const bool forLiveClient =
        client && s->hasClientSession(*client) && s->isPeerAuthorized(*client);
    if (!isWatched(*pinned) && !forLiveClient) {
      TavrelLogSink::emit("TavrelMac:capture started with nobody left to watch — stopping it soon");
      scheduleSurfaceStop(pinned, "started for a device that left");
    }
    checkCaptureSize("a capture start");
    checkPoolCapture(pinned);
    co_return result;
  }
  reportStartFailure(*s, result.error());
  co_return result;
}

void SessionCaptureManager::reportStartFailure(CaptureManagerContext& s, const CaptureFailure& failure) {
  s.permissions()->noteCaptureRefusal(failure, "captureStart");
  if (s.permissions()->screenRecordingRefusedByCapture()) {
    s.setStatusDetail(std::string(session_texts::kScreenRecordingRefused));
    s.permissions()->openScreenRecordingSettings();
    std::weak_ptr<CaptureManagerContext> weak = service_;
    main().post([weak] {
      if (auto self = weak.lock()) self->stopHostingForRefusedScreenRecording();
    });
  } else if (failure.kind != CaptureFailureKind::notRunning) {
    s.setStatusDetail("Screen capture failed — " + failure.text);
  }
}

Task<void> SessionCaptureManager::startCapture(HostClientID client) {
  Task<CaptureStartResult> start = startPinnedCapture(client);
  const auto result = co_await std::move(start);
  (void)result;
}

Task<void> SessionCaptureManager::warmStartCapture(HostClientID client) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s || !s->hasClientSession(client) || !s->isPeerAuthorized(client)) co_return;
  s.reset();
  Task<CaptureStartResult> start = startPinnedCapture(client);
  const auto result = co_await std::move(start);
  if (!result) {
    TavrelLogSink::emit("TavrelMac:client=%@ capture warm start failed — %@ (the real start reports it)",
                        client.shortID(), result.error().text);
  }
}

Task<bool> SessionCaptureManager::waitForCaptureStartWindow(std::shared_ptr<HostCapturePort> capture) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return false;
  bool slept = false;
  for (int waits = 0; waits < kStartWaitSteps; ++waits) {
    const bool busy = captureSuspendedForDisplayChange_ || s->addedDisplayChangeRunning();
    if (!busy || isGoingToSleep_) break;
    if (!slept) {
      TavrelLogSink::emit("TavrelMac:capture start held%@ — a display change owns the stream",
                          capture->logDisplaySuffix());
    }
    slept = true;
    s.reset();
    const bool elapsed = co_await sleep(kStartWaitStep);
    (void)elapsed;
    s = service();
    if (!s) co_return false;
  }
  if (isGoingToSleep_) co_return false;
  const bool wanted = capture->fixedDisplayID && isCurrentSideCapture(*capture) && isWatched(*capture);
  if (!wanted && slept) {
    TavrelLogSink::emit("TavrelMac:capture%@ not started — nobody wants it after the wait",
                        capture->logDisplaySuffix());
  }
  co_return wanted;
}

Task<CaptureStartResult> SessionCaptureManager::startCaptureAfterWait(
    std::shared_ptr<HostCapturePort> capture) {
  auto keep = shared_from_this();
  cancelLinger(*capture);
  Task<bool> wait = waitForCaptureStartWindow(capture);
  const bool go = co_await std::move(wait);
  if (!go) co_return CaptureStartResult{};
  updateCaptureFrameRate(capture);
  Task<CaptureStartResult> start = capture->surface->start();
  auto result = co_await std::move(start);
  if (!service() || !result) co_return result;
  capture->cancelRestartRetry();
  if (isCurrentSideCapture(*capture)) {
    if (!isWatched(*capture)) {
      TavrelLogSink::emit("TavrelMac:capture%@ started with nobody left to watch — stopping it soon",
                          capture->logDisplaySuffix());
      scheduleSurfaceStop(capture, "started for a device that left");
    }
    checkPoolCapture(capture);
  } else {
    TavrelLogSink::emit("TavrelMac:capture%@ started after it was dropped — stopped", capture->logDisplaySuffix());
    capture->surface->stop();
  }
  co_return result;
}

Task<CaptureStartResult> SessionCaptureManager::ensureCapture(HostClientID pipelineID) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return CaptureStartResult{};
  auto capture = s->capture(pipelineID);
  const bool pinned = capture == s->pinnedCapture();
  s.reset();
  if (pinned) {
    Task<CaptureStartResult> start = startPinnedCapture(std::nullopt);
    co_return co_await std::move(start);
  }
  Task<CaptureStartResult> start = startCaptureAfterWait(capture);
  co_return co_await std::move(start);
}

Task<void> SessionCaptureManager::startCaptureWithRetry(std::shared_ptr<HostCapturePort> capture,
                                                        std::string reason) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return;
  const bool pinned = capture == s->pinnedCapture();
  s.reset();
  CaptureStartResult result;
  if (pinned) {
    Task<CaptureStartResult> start = startPinnedCapture(std::nullopt);
    result = co_await std::move(start);
  } else {
    Task<CaptureStartResult> start = startCaptureAfterWait(capture);
    result = co_await std::move(start);
  }
  if (result || !service()) co_return;
  TavrelLogSink::emit("TavrelMac:capture start failed%@ (%@) — %@", capture->logDisplaySuffix(), reason,
                      result.error().text);
  scheduleCaptureRestartRetry(capture, "start failed (" + reason + ")");
}

void SessionCaptureManager::scheduleSurfaceStop(const std::shared_ptr<HostCapturePort>& capture,
                                                const std::string& reason) {
  requireOn(main());
  if (!capture || !service()) return;
  const auto state = capture->surface->startState();
  if (!state.streaming && !state.starting) {
    cancelLinger(*capture);
    dropSideCaptureIfUnwatched(capture);
    return;
  }
  if (capture->lingerWork.isPending()) return;
  TavrelLogSink::emit("TavrelMac:surface stop in %.0fs — %@%@", kLingerSeconds, reason, capture->logDisplaySuffix());
  std::weak_ptr<SessionCaptureManager> weak = weak_from_this();
  std::weak_ptr<HostCapturePort> weakCapture = capture;
  capture->lingerWork = main().postAfter(kLingerSeconds, [weak, weakCapture, reason] {
    auto self = weak.lock();
    auto target = weakCapture.lock();
    if (self && target && self->service()) self->finishSurfaceLinger(target, reason);
  });
}

void SessionCaptureManager::finishSurfaceLinger(const std::shared_ptr<HostCapturePort>& capture,
                                                const std::string& reason) {
  requireOn(main());
  capture->lingerWork = TimerHandle();
  if (hasActiveViewer(*capture)) {
    TavrelLogSink::emit("TavrelMac:surface linger over — a viewer came back, capture kept%@",
                        capture->logDisplaySuffix());
    return;
  }
  TavrelLogSink::emit("TavrelMac:surface stopped after linger — %@%@", reason, capture->logDisplaySuffix());
  capture->surface->stop();
  dropSideCaptureIfUnwatched(capture);
}

void SessionCaptureManager::dropSideCaptureIfUnwatched(const std::shared_ptr<HostCapturePort>& capture) {
  requireOn(main());
  auto s = service();
  if (!s || !capture->fixedDisplayID || !isCurrentSideCapture(*capture)) return;
  if (!pipelinesServedBy(*capture).empty()) return;
  cancelLinger(*capture);
  capture->cancelRestartRetry();
  capture->surface->stop();
  sideCaptures_.erase(*capture->fixedDisplayID);
  TavrelLogSink::emit("TavrelMac:capture of display %u dropped — nobody shows it",
                      static_cast<std::uint64_t>(*capture->fixedDisplayID));
}

}  // namespace tavrel

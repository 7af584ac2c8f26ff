// What a capture failure costs: a quiet redial, a retry on a short back-off, a restart of the
// stream, or a stop with a sentence the device shows.

#include <algorithm>
#include <array>
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/tavrel_user_facing_error.h"
#include "host/session/session_capture_manager.h"
#include "host/session/session_status_texts.h"
#include "platform/display/display_registry.h"

namespace tavrel {

namespace {

constexpr std::array<double, SessionCaptureManager::kNoDisplayRetries> kNoDisplayRetryDelays{0.4, 0.8, 1.6, 3.2};

double restartRetryDelay(int attempt) { return std::min(0.5 * std::pow(2.0, std::min(attempt, 4)), 5.0); }

}  // namespace

void SessionCaptureManager::handlePipelineFailure(HostClientID client, const std::string& reason,
                                                  const std::optional<CaptureFailure>& error) {
  requireOn(main());
  TavrelLogSink::emit("TavrelMac:client=%@ pipeline failed — %@", client.shortID(), reason);
  auto s = service();
  if (!s) return;
  // Plain values rather than optionals: g++ 12 at -O3 misreads the optionals here as unset.
  const auto is = [&](CaptureFailureKind k) { return error.has_value() && error->kind == k; };
  if (is(CaptureFailureKind::noDisplay)) {
    const auto online = s->onlineDisplayIDs();
    const bool lidClosed = env_.power->isClamshellClosed();
    const auto builtInID = env_.displays ? env_.displays->builtInDisplayID() : std::nullopt;
    const bool hasBuiltIn = builtInID.has_value();
    const std::uint32_t builtIn = builtInID.value_or(0);
    const bool onlyBuiltIn =
        std::all_of(online.begin(), online.end(), [&](std::uint32_t id) { return hasBuiltIn && id == builtIn; });
    if (online.empty() || (lidClosed && onlyBuiltIn) || env_.displaysCannotBeCaptured) {
      tellNoDisplayAndStop(client, lidClosed && onlyBuiltIn);
      return;
    }
    env_.power->wakeDisplay("viewer connected");
    retryCaptureAfterNoDisplay(client, "no display to capture yet (" + std::to_string(online.size()) +
                                           " online) — woke it");
    return;
  }
  if (is(CaptureFailureKind::notRunning)) {
    retryCaptureAfterNoDisplay(client, "capture was stopped while it was starting");
    return;
  }
  const bool granted = s->permissions()->hasScreenRecording();
  const bool refusedByCapture = s->permissions()->screenRecordingRefusedByCapture();
  bool refused = false;
  if (refusedByCapture) {
    refused = true;
  } else if (granted && error) {
    refused = is(CaptureFailureKind::permissionDenied);
  } else {
    refused = !granted;
  }
  if (refusedByCapture) {
    s->setStatusDetail(std::string(session_texts::kScreenRecordingRefused));
  } else if (granted) {
    s->setStatusDetail("Pipeline failed: " + reason);
  } else {
    s->setStatusDetail(std::string(session_texts::kScreenRecordingOff));
  }
  if (refused) {
    TavrelLogSink::emit("TavrelMac:client=%@ capture refused by Screen Recording — telling the device and stopping",
                        client.shortID());
    s->stopClient(client, std::string(TavrelUserFacingError::macScreenRecordingOff));
    return;
  }
  const int count = recordCaptureFailure(client);
  if (count < kFailuresThatStop) {
    s->dropClient(client, "Pipeline failed: " + reason);
    return;
  }
  TavrelLogSink::emit("TavrelMac:client=%@ capture failed %d times in %.0fs — telling the device and stopping (%@)",
                      client.shortID(), static_cast<std::int64_t>(count), kFailureWindow, reason);
  s->stopClient(client, std::string(TavrelUserFacingError::macCaptureKeepsFailing));
}

void SessionCaptureManager::tellNoDisplayAndStop(HostClientID client, bool lidClosed) {
  auto s = service();
  if (!s) return;
  TavrelLogSink::emit("TavrelMac:client=%@ no display to capture (lid %@) — telling the device and stopping",
                      client.shortID(), std::string(lidClosed ? "closed" : "open"));
  if (lidClosed) {
    s->setStatusDetail("No screen to show a device while the lid is closed. Open it, or connect a display.");
    s->stopClient(client, std::string(TavrelUserFacingError::macNoScreenLidClosed));
  } else {
    s->setStatusDetail("No screen to show a device. Connect a display.");
    s->stopClient(client, std::string(TavrelUserFacingError::macNoScreen));
  }
}

void SessionCaptureManager::retryCaptureAfterNoDisplay(HostClientID client, const std::string& reason) {
  auto s = service();
  if (!s) return;
  const double now = main().clock().wallNow();
  auto entry = noDisplayRetry_.find(client);
  if (entry != noDisplayRetry_.end() && now - entry->second.second > kNoDisplayRetryReset) {
    noDisplayRetry_.erase(entry);
    entry = noDisplayRetry_.end();
  }
  if (entry != noDisplayRetry_.end() && entry->second.first >= kNoDisplayRetries) {
    const int attempts = entry->second.first;
    noDisplayRetry_.erase(entry);
    TavrelLogSink::emit("TavrelMac:client=%@ capture still not started after %d tries (%@) — the device redials",
                        client.shortID(), static_cast<std::int64_t>(attempts), reason);
    s->dropClient(client, "Pipeline failed: capture did not start");
    return;
  }
  const int attempt = entry == noDisplayRetry_.end() ? 0 : entry->second.first;
  noDisplayRetry_[client] = {attempt + 1, now};
  const double delay = kNoDisplayRetryDelays[static_cast<std::size_t>(attempt)];
  TavrelLogSink::emit("TavrelMac:client=%@ %@; trying again in %.1fs (%d of %d)", client.shortID(), reason, delay,
                      static_cast<std::int64_t>(attempt + 1), static_cast<std::int64_t>(kNoDisplayRetries));
  std::weak_ptr<SessionCaptureManager> weak = weak_from_this();
  main().postAfter(delay, [weak, client] {
    if (auto self = weak.lock()) {
      requireOn(self->main());
      self->retryClientCaptureOwedToWake(client);
    }
  });
}

int SessionCaptureManager::recordCaptureFailure(HostClientID client) {
  auto s = service();
  if (!s) return 1;
  auto endpoint = s->clientPhoneEndpointID(client);
  if (!endpoint) return 1;
  const double now = main().clock().wallNow();
  auto& times = captureFailureTimes_[*endpoint];
  std::erase_if(times, [&](double at) { return now - at >= kFailureWindow; });
  times.push_back(now);
  const int count = static_cast<int>(times.size());
  if (count >= kFailuresThatStop) captureFailureTimes_.erase(*endpoint);
  return count;
}

void SessionCaptureManager::handleSurfaceFailure(const std::string& text,
                                                 const std::shared_ptr<HostCaptureSurfacePort>& surface) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  if (surface && surface != s->surface()) {
    auto capture = sideCaptureOf(*surface);
    if (!capture) {
      TavrelLogSink::emit("TavrelMac:surface failure of a dropped capture — ignored (%@)", text);
      return;
    }
    TavrelLogSink::emit("TavrelMac:surface failure%@ — %@", capture->logDisplaySuffix(), text);
    capture->cancelRestartRetry();
    restartSideCapture(capture, "SCK failure: " + text);
    return;
  }
  TavrelLogSink::emit("TavrelMac:surface failure — %@", text);
  s->pinnedCapture()->cancelRestartRetry();
  restartSurface("SCK failure: " + text);
}

void SessionCaptureManager::restartSideCapture(const std::shared_ptr<HostCapturePort>& capture,
                                               const std::string& reason) {
  requireOn(main());
  if (!service() || !capture->fixedDisplayID || !isCurrentSideCapture(*capture) || !hasActiveViewer(*capture)) {
    return;
  }
  TavrelLogSink::emit("TavrelMac:capture restart%@ — %@", capture->logDisplaySuffix(), reason);
  spawn(main(), runSideRestart(weak_from_this(), capture, reason));
}

Task<void> SessionCaptureManager::runSideRestart(std::weak_ptr<SessionCaptureManager> weak,
                                                 std::shared_ptr<HostCapturePort> capture,
                                                 std::string reason) {
  auto self = weak.lock();
  if (!self) co_return;
  Task<bool> wait = self->waitForCaptureStartWindow(capture);
  const bool go = co_await std::move(wait);
  if (!go || !self->service()) co_return;
  self->updateCaptureFrameRate(capture);
  Task<void> inFlight = capture->surface->waitForStartInFlight();
  co_await std::move(inFlight);
  capture->surface->stop();
  Task<CaptureStartResult> start = capture->surface->start();
  const auto result = co_await std::move(start);
  auto s = self->service();
  if (!s) co_return;
  if (!result) {
    TavrelLogSink::emit("TavrelMac:capture restart FAILED%@ — %@", capture->logDisplaySuffix(), result.error().text);
    self->scheduleCaptureRestartRetry(capture, reason);
    co_return;
  }
  capture->cancelRestartRetry();
  self->checkPoolCapture(capture);
  if (auto info = self->displayInfoForDisplay(*capture->fixedDisplayID)) capture->displayInfo = info;
  for (const auto& pipeline : self->pipelinesServedBy(*capture)) {
    self->updateDisplayInfoLookup(pipeline->id);
    if (capture->displayInfo) s->send(msg::DisplayInfo{*capture->displayInfo}, pipeline->id);
    pipeline->refitAfterDisplaySwitch();
  }
}

void SessionCaptureManager::scheduleCaptureRestartRetry(const std::shared_ptr<HostCapturePort>& capture,
                                                        const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s || !hasActiveViewer(*capture)) return;
  if (isGoingToSleep_) {
    TavrelLogSink::emit("TavrelMac:capture restart retry not armed — the Mac is going to sleep (%@)", reason);
    return;
  }
  if (capture->restartRetryWork) capture->restartRetryWork->cancel();
  capture->restartRetryWork.reset();
  const int n = capture->restartAttempt;
  if (n == 0) capture->restartOrigin = reason;
  if (n >= kRestartRetryAttempts) {
    TavrelLogSink::emit("TavrelMac:capture restart retry GIVING UP after %d attempts (%@) — waiting for a display edge",
                        static_cast<std::int64_t>(n), capture->restartOrigin);
    return;
  }
  const double delay = restartRetryDelay(n);
  capture->restartAttempt = n + 1;
  TavrelLogSink::emit("TavrelMac:capture restart retry in %.1fs (attempt %d/%d) — %@", delay,
                      static_cast<std::int64_t>(n + 1), static_cast<std::int64_t>(kRestartRetryAttempts),
                      capture->restartOrigin);
  std::weak_ptr<SessionCaptureManager> weak = weak_from_this();
  std::weak_ptr<HostCapturePort> weakCapture = capture;
  const std::string origin = capture->restartOrigin;
  const int attempt = n + 1;
  capture->restartRetryWork = main().postAfter(delay, [weak, weakCapture, origin, attempt] {
    auto self = weak.lock();
    auto target = weakCapture.lock();
    if (self && target && self->service()) self->runCaptureRestartRetry(target, origin, attempt);
  });
}

void SessionCaptureManager::runCaptureRestartRetry(const std::shared_ptr<HostCapturePort>& capture,
                                                   const std::string& origin, int attempt) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  capture->restartRetryWork.reset();
  if (isGoingToSleep_) {
    TavrelLogSink::emit("TavrelMac:capture restart retry dropped — the Mac is going to sleep (%@)", origin);
    capture->cancelRestartRetry();
    return;
  }
  if (s->fitScreen()->isEntering() || captureSuspendedForDisplayChange_) {
    TavrelLogSink::emit("TavrelMac:capture restart retry deferred — a display change owns the surface");
    scheduleCaptureRestartRetry(capture, origin);
    return;
  }
  const auto state = capture->surface->startState();
  const auto expected = capture->fixedDisplayID ? capture->fixedDisplayID : pinnedCaptureDisplayID_;
  if (state.streaming && (!expected || capture->surface->streamedDisplayID() == expected)) {
    TavrelLogSink::emit("TavrelMac:capture restart retry not needed — capture is up (%@)", origin);
    capture->cancelRestartRetry();
    return;
  }
  if (state.starting) {
    TavrelLogSink::emit("TavrelMac:capture restart retry deferred — a start is in flight");
    scheduleCaptureRestartRetry(capture, origin);
    return;
  }
  const std::string reason = "retry " + std::to_string(attempt) + " after " + origin;
  if (capture == s->pinnedCapture()) {
    restartSurface(reason);
  } else {
    restartSideCapture(capture, reason);
  }
}

}  // namespace tavrel

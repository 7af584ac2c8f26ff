// Capture retargets: the queue and its one runner that move or refit the shared capture, newest
// request first, resizing the running stream in place where it can and restarting it where it
// must; and the two checks after a capture start (a stale size, a pool display's picture).

#include <cmath>
#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

using FailureKind = CaptureFailureKind;

bool isStreaming(HostCaptureSurfacePort& surface) { return surface.startState().streaming; }

// The surface's restart: a start in flight is awaited, the stream stopped and started again.
Task<CaptureStartResult> restartStream(std::shared_ptr<HostCaptureSurfacePort> surface) {
  Task<void> wait = surface->waitForStartInFlight();
  co_await std::move(wait);
  surface->stop();
  Task<CaptureStartResult> start = surface->start();
  const auto result = co_await std::move(start);
  co_return result;
}

double msSince(const Clock& clock, double start) { return (clock.wallNow() - start) * 1000.0; }

}  // namespace

void SessionCaptureManager::queueCaptureRetarget(const Retarget& retarget) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const bool superseded = pendingCaptureRetarget_.has_value();
  const bool running = displaySwitchTask_ != nullptr;
  TavrelLogSink::emit("TavrelMac:capture retarget queued (%@) id=%u superseded=%d running=%d", retarget.reason,
                      static_cast<std::uint64_t>(retarget.displayID.value_or(0)),
                      static_cast<std::int64_t>(superseded ? 1 : 0), static_cast<std::int64_t>(running ? 1 : 0));
  pendingCaptureRetarget_ = Retarget{retarget.displayID, retarget.reason, retarget.forceRestart,
                                     retarget.refitPipelines, retarget.inPlace};
  if (running) {
    const auto startedAt = displaySwitchStartedAt_;
    if (!startedAt) return;
    const double elapsed = wallNow() - *startedAt;
    if (elapsed <= kRetargetStallSeconds) return;
    TavrelLogSink::emit("TavrelMac:capture retarget runner STALLED %.1f s — abandoning it and starting a fresh one",
                        elapsed);
    displaySwitchTask_->cancel();
    displaySwitchTask_ = nullptr;
    displaySwitchStartedAt_.reset();
  }
  const int generation = ++displaySwitchGeneration_;
  displaySwitchStartedAt_ = wallNow();
  auto handle = runCaptureRetarget(weakSelf(), generation).start(main());
  displaySwitchTask_ = std::make_shared<TaskHandle>(handle);
}

Task<void> SessionCaptureManager::runCaptureRetarget(std::weak_ptr<SessionCaptureManager> weak, int generation) {
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || !self->service()) co_return;
    }
    const bool cancelled = co_await currentCancelled();
    if (cancelled) break;
    // Held while an added display settles, 20 s at most.
    for (int waits = 0; waits < kRetargetHoldSteps; ++waits) {
      {
        auto self = weak.lock();
        auto s = self ? self->service() : nullptr;
        if (!s) co_return;
        if (!s->addedDisplayChangeRunning()) break;
        if (waits == 0) TavrelLogSink::emit("TavrelMac:capture retarget held — an added display is still settling");
      }
      const bool stillRunning = !(co_await currentCancelled());
      if (!stillRunning) break;
      const bool slept = co_await sleep(kRetargetHoldStep);
      (void)slept;
    }
    Retarget request;
    {
      auto self = weak.lock();
      auto s = self ? self->service() : nullptr;
      if (!s) co_return;
      const auto pending = self->pendingCaptureRetarget_;
      if (!pending) break;
      self->pendingCaptureRetarget_.reset();
      if (self->displaySwitchGeneration_ == generation) self->displaySwitchStartedAt_ = self->wallNow();
      request = Retarget{pending->displayID, pending->reason, pending->forceRestart, pending->refitPipelines,
                         pending->inPlace};
    }
    Task<void> run = performCaptureRetarget(weak, request);
    co_await std::move(run);
  }
  if (auto self = weak.lock()) self->finishCaptureRetargetRunner(generation);
}

void SessionCaptureManager::dropCaptureRetargets() {
  requireOn(main());
  if (displaySwitchTask_) displaySwitchTask_->cancel();
  displaySwitchTask_ = nullptr;
  displaySwitchStartedAt_.reset();
  pendingCaptureRetarget_.reset();
}

void SessionCaptureManager::setCaptureSuspendedForDisplayChange(bool suspended) {
  requireOn(main());
  captureSuspendedForDisplayChange_ = suspended;
}

void SessionCaptureManager::setLastKnownOnlineDisplayIDs(std::vector<std::uint32_t> online) {
  requireOn(main());
  lastKnownOnlineDisplayIDs_ = std::move(online);
}

void SessionCaptureManager::setDisplaySwitchStartedAt(std::optional<double> startedAt) {
  requireOn(main());
  displaySwitchStartedAt_ = startedAt;
}

void SessionCaptureManager::finishCaptureRetargetRunner(int generation) {
  auto s = service();
  if (!s || displaySwitchGeneration_ != generation) return;
  displaySwitchTask_ = nullptr;
  displaySwitchStartedAt_.reset();
  rerunHeldDisplayChange();
}

// One request, from the pin to the release of the holds the display change took.
Task<void> SessionCaptureManager::performCaptureRetarget(std::weak_ptr<SessionCaptureManager> weak, Retarget r) {
  enum class End { closing, overtaken, release };
  auto self = weak.lock();
  auto s = self ? self->service() : nullptr;
  if (!s) co_return;
  const Clock& clock = self->main().clock();
  auto capture = s->pinnedCapture();
  auto surface = s->surface();

  self->captureSuspendedForDisplayChange_ = false;
  const double runStart = clock.wallNow();
  if (r.displayID) self->pinnedCaptureDisplayID_ = r.displayID;
  s->persistPinnedCaptureDisplay();
  surface->setPreferredDisplayID(self->pinnedCaptureDisplayID_);

  double restartMs = 0;
  bool resizedInPlace = false;
  bool restartTried = false;
  End end = End::closing;

  auto resolved = s->choosePinnedCaptureDisplay();
  if (!resolved) {
    TavrelLogSink::emit("TavrelMac:capture retarget abandoned (%@) — no display resolved", r.reason);
    s->setStatusDetail("No display after " + r.reason);
    self->sendDisplayListIfChanged();
    self->scheduleCaptureRestartRetry(capture, "no display after " + r.reason);
    end = End::release;
  } else {
    s->setDisplayInfo(resolved);
    s->persistPinnedCaptureDisplay();
    surface->setPreferredDisplayID(self->pinnedCaptureDisplayID_);
    s->refreshAvailableCaptureDisplays();
  }

  auto noViewerCheck = [&] {
    if (!self->hasActiveViewer(*capture)) self->scheduleSurfaceStop(capture, "retarget with no viewer (" + r.reason + ")");
  };

  if (end != End::release) {
    const bool watched = self->hasActiveViewer(*capture);
    const bool withoutViewer = !watched && r.forceRestart && isStreaming(*surface);
    if (!watched && !withoutViewer) {
      TavrelLogSink::emit("TavrelMac:capture pin updated (%@) id=%u — SCK paused (no active viewers)", r.reason,
                          static_cast<std::uint64_t>(self->pinnedCaptureDisplayID_.value_or(0)));
      noViewerCheck();
    } else {
      capture->lingerWork.cancel();
      capture->lingerWork = TimerHandle{};
      const double restartClock = clock.wallNow();
      const auto pinned = self->pinnedCaptureDisplayID_;
      bool restart = true;
      if (r.inPlace && isStreaming(*surface) && pinned && surface->streamedDisplayID() == pinned) {
        // A hop back onto the main actor: the stream may stop meanwhile.
        const bool hopped = co_await sleep(0);
        (void)hopped;
        self = weak.lock();
        s = self ? self->service() : nullptr;
        if (!s) co_return;
        CaptureStartResult resized =
            std::unexpected(CaptureFailure{FailureKind::notRunning, "The capture is not running."});
        if (isStreaming(*surface)) {
          Task<CaptureStartResult> resize = surface->resizeLiveStream(*pinned);
          resized = co_await std::move(resize);
          self = weak.lock();
          s = self ? self->service() : nullptr;
          if (!s) co_return;
        }
        if (resized) {
          surface->clearLatestFrame();
          surface->releaseFrameHold();
          resizedInPlace = true;
          restart = false;
        } else {
          TavrelLogSink::emit("TavrelMac:capture resize in place failed (%@) — %@ — restarting", r.reason,
                              resized.error().text);
        }
      }
      std::optional<CaptureFailure> failed;
      if (restart) {
        restartTried = true;
        Task<CaptureStartResult> again = restartStream(surface);
        const auto result = co_await std::move(again);
        self = weak.lock();
        s = self ? self->service() : nullptr;
        if (!s) co_return;
        if (!result) failed = result.error();
      }
      if (!failed) {
        restartMs = msSince(clock, restartClock);
        if (auto info = s->choosePinnedCaptureDisplay()) {
          s->setDisplayInfo(info);
          s->refreshAvailableCaptureDisplays();
        }
        noViewerCheck();
      } else {
        // A start overtaken by a stop or a newer one leaves the pin and the stream to it.
        auto overtaken = [&](bool fallback) {
          if (fallback) {
            TavrelLogSink::emit("TavrelMac:capture retarget (%@) fallback overtaken by a stop or a newer start",
                                r.reason);
          } else {
            TavrelLogSink::emit(
                "TavrelMac:capture retarget (%@) overtaken by a stop or a newer start — leaving the pin and the "
                "stream to it",
                r.reason);
          }
          if (!s->isRunning()) return End::release;
          noViewerCheck();
          return End::overtaken;
        };
        auto giveUp = [&](const CaptureFailure& error) {
          s->setStatusDetail("Capture restart failed (" + r.reason + "): " + error.text);
          self->sendDisplayListIfChanged();
          self->scheduleCaptureRestartRetry(capture, r.reason);
          return End::release;
        };
        if (failed->kind == FailureKind::notRunning) {
          end = overtaken(false);
        } else {
          TavrelLogSink::emit("TavrelMac:capture retarget failed (%@) — %@", r.reason, failed->text);
          self->rememberDisplacedPin();
          self->pinnedCaptureDisplayID_ = std::nullopt;
          auto fallbackDisplay = s->choosePinnedCaptureDisplay();
          if (!fallbackDisplay) {
            end = giveUp(*failed);
          } else {
            s->persistPinnedCaptureDisplay();
            surface->setPreferredDisplayID(self->pinnedCaptureDisplayID_);
            s->setDisplayInfo(fallbackDisplay);
            s->refreshAvailableCaptureDisplays();
            if (withoutViewer) {
              noViewerCheck();
            } else {
              Task<CaptureStartResult> again = restartStream(surface);
              const auto second = co_await std::move(again);
              self = weak.lock();
              s = self ? self->service() : nullptr;
              if (!s) co_return;
              if (second) {
                noViewerCheck();
              } else if (second.error().kind == FailureKind::notRunning) {
                end = overtaken(true);
              } else {
                end = giveUp(second.error());
              }
            }
          }
        }
      }
    }
  }

  if (end != End::release) {
    if (end == End::overtaken) {
      self->scheduleCaptureRestartRetry(capture, "retarget overtaken (" + r.reason + ")");
    } else {
      capture->cancelRestartRetry();
    }
    if (const auto& info = s->sharedDisplayInfo()) s->broadcastDisplayInfo(*info);
    self->checkPoolCapture(capture);
    if (r.refitPipelines) {
      for (const auto& pipeline : self->pipelinesServedBy(*capture)) pipeline->refitAfterDisplaySwitch();
    } else {
      for (const auto& pipeline : self->pipelinesServedBy(*capture)) {
        if (pipeline->snapshot().viewerActive) pipeline->handle(TavrelMessage(msg::RequestKeyframe{std::nullopt}));
      }
    }
    self->sendDisplayListIfChanged();
    s->refreshOverlay();
    s->refreshCurtain();
    const std::string name = s->activeCaptureDisplayName().empty() ? "display" : s->activeCaptureDisplayName();
    if (r.refitPipelines) s->setStatusDetail("Capturing " + name);
    self->lastKnownOnlineDisplayIDs_ = self->onlineInPlatformOrder();
    std::string note;
    if (resizedInPlace) {
      note = " (resized in place)";
    } else if (r.inPlace && restartTried) {
      note = " (in place refused — restarted)";
    }
    TavrelLogSink::emit("TavrelMac:capture retarget done (%@) id=%u %@ restart=%.1f total=%.1f ms%@", r.reason,
                        static_cast<std::uint64_t>(self->pinnedCaptureDisplayID_.value_or(0)), name,
                        end == End::overtaken ? 0.0 : restartMs, msSince(clock, runStart), note);
  }

  // Release: the holds the display change took never outlive a run.
  if (!s->fitScreen()->isEntering()) self->releaseAllFitStreamHolds("capture retargeted");
  s->displayFade()->fadeIn();
  surface->releaseFrameHold();
}

void SessionCaptureManager::checkCaptureSize(const std::string& after) {
  requireOn(main());
  auto s = service();
  if (!s || !env_.displays) return;
  const auto live = s->surface()->liveGeometry();
  if (!live || live->sizePoints.width <= 0 || live->sizePoints.height <= 0) return;
  std::optional<DisplayScreen> screen;
  for (const auto& candidate : env_.displays->screens()) {
    if (candidate.id == live->displayID) {
      screen = candidate;
      break;
    }
  }
  if (!screen) return;
  const bool stale = std::abs(screen->frame.width - live->sizePoints.width) >= 1.0 ||
                     std::abs(screen->frame.height - live->sizePoints.height) >= 1.0 ||
                     std::abs(screen->scale - live->pointPixelScale) >= 0.01;
  if (!stale) return;
  const bool inHand = pendingCaptureRetarget_.has_value() || displaySwitchTask_ != nullptr ||
                      captureSuspendedForDisplayChange_ || s->fitScreen()->isEntering();
  TavrelLogSink::emit(
      "TavrelMac:capture running at %.0f×%.0f pt @%.0fx on display=%u, which is %.0f×%.0f pt @%.0fx now (after %@) — "
      "%@",
      live->sizePoints.width, live->sizePoints.height, live->pointPixelScale,
      static_cast<std::uint64_t>(live->displayID), screen->frame.width, screen->frame.height, screen->scale, after,
      std::string(inHand ? "left to the display change in hand" : "resizing it in place"));
  if (!inHand) queueCaptureRetarget(Retarget{std::nullopt, "capture at a stale size", true, true, true});
}

void SessionCaptureManager::checkPoolCapture(const std::shared_ptr<HostCapturePort>& capture) {
  requireOn(main());
  if (!capture || !capture->surface) return;
  const auto display = capture->surface->streamedDisplayID();
  if (!display) return;
  const auto members = env_.pool->memberDisplayIDs();
  if (members.size() < 2 || !members.contains(*display)) return;
  auto handle = verifyPoolCapture(weakSelf(), capture, *display).start(main());
  (void)handle;
}

}  // namespace tavrel

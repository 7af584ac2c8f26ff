// Fill the Screen as the session sees it: a client's video held back until its display lands
// (one token per hold, 4 s at most), the asynchronous enter and leave, the leave after a client
// dropped, the Fill the Screen session's events, and what runs once added displays settle.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

// Even, rounded half away from zero, at least 2.
double evenSide(double side) { return std::max(2.0 * std::round(side / 2.0), 2.0); }

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// ------------------------------------------------------------------ stream holds

void SessionCaptureManager::holdStreamForFit(HostClientID client, const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s || s->holdsStreamForFit(client)) return;
  s->setHoldsStreamForFit(client, true);
  TavrelLogSink::emit("TavrelMac:client=%@ stream held — %@", client.shortID(), reason);
  takeFitStreamHoldToken(client);
}

std::uint64_t SessionCaptureManager::takeFitStreamHoldToken(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return 0;
  const std::uint64_t token = ++nextFitStreamHoldToken_;
  fitStreamHoldTokens_[client] = token;
  auto handle = armFitStreamHoldTimeout(weakSelf(), client, token).start(main());
  (void)handle;
  return token;
}

std::optional<std::uint64_t> SessionCaptureManager::fitStreamHoldToken(HostClientID client) const {
  auto it = fitStreamHoldTokens_.find(client);
  return it == fitStreamHoldTokens_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

void SessionCaptureManager::forgetFitStreamHold(HostClientID client) {
  viewersWaitingOnAddedDisplays_.erase(client);
  fitStreamHoldTokens_.erase(client);
}

Task<void> SessionCaptureManager::armFitStreamHoldTimeout(std::weak_ptr<SessionCaptureManager> weak,
                                                          HostClientID client, std::uint64_t token) {
  const bool slept = co_await sleep(kFitStreamHoldSeconds);
  (void)slept;
  auto self = weak.lock();
  auto s = self ? self->service() : nullptr;
  if (!s) co_return;
  auto it = self->fitStreamHoldTokens_.find(client);
  if (it == self->fitStreamHoldTokens_.end() || it->second != token) co_return;
  if (!s->holdsStreamForFit(client)) co_return;
  TavrelLogSink::emit("TavrelMac:client=%@ fitscreen stream hold TIMED OUT after %.1fs — starting anyway",
                      client.shortID(), kFitStreamHoldSeconds);
  self->releaseFitStreamHold(client, "timed out");
}

void SessionCaptureManager::releaseFitStreamHold(HostClientID client, const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s || !s->holdsStreamForFit(client)) return;
  s->setHoldsStreamForFit(client, false);
  fitStreamHoldTokens_.erase(client);
  if (!s->clients().contains(client)) return;
  TavrelLogSink::emit("TavrelMac:client=%@ fitscreen stream hold released — %@", client.shortID(), reason);
  if (auto pipeline = s->pipeline(client)) pipeline->videoRouteReady();
  viewerRefresh();
}

void SessionCaptureManager::releaseAllFitStreamHolds(const std::string& reason) {
  auto s = service();
  if (!s) return;
  const auto holding = s->clientsHoldingStreamForFit();
  for (auto client : holding) releaseFitStreamHold(client, reason);
}

// ------------------------------------------------------------------ capture stopped for the change

Task<void> SessionCaptureManager::suspendCaptureForDisplayChange(std::string reason) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s || captureSuspendedForDisplayChange_) co_return;
  captureSuspendedForDisplayChange_ = true;
  auto surface = s->surface();
  const auto state = surface->startState();
  if (!state.streaming && !state.starting) co_return;
  const double started = wallNow();
  s.reset();
  Task<void> wait = surface->waitForStartInFlight();
  co_await std::move(wait);
  surface->stop();
  s = service();
  if (!s) co_return;
  s->overlay()->hideAll();
  TavrelLogSink::emit("TavrelMac:capture suspended for %@ — stop=%.1f ms", reason, (wallNow() - started) * 1000.0);
}

void SessionCaptureManager::resumeCaptureAfterDisplayChange(const std::string& reason) {
  auto s = service();
  if (!s) return;
  s->surface()->releaseFrameHold();
  if (!captureSuspendedForDisplayChange_) return;
  captureSuspendedForDisplayChange_ = false;
  restartSurface(reason);
}

void SessionCaptureManager::releaseAfterFit(ReleaseSteps steps) {
  auto s = service();
  if (!s) return;
  if (steps.frameHold) s->surface()->releaseFrameHold();
  if (steps.fadeIn) s->displayFade()->fadeIn();
  if (steps.streamHolds) {
    const auto holding = s->clientsHoldingStreamForFit();
    for (auto client : holding) {
      if (!s->holdsFitRequestForReshape(client)) releaseFitStreamHold(client, "nothing to park");
    }
  }
  if (steps.heldChange) rerunHeldDisplayChange();
}

// ------------------------------------------------------------------ enter and leave

Task<void> SessionCaptureManager::enterFitScreen(HostClientID client, double pixelWidth, double pixelHeight,
                                                 double startedAt) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return;
  const double enterStart = wallNow();
  const double evenW = evenSide(pixelWidth);
  const double evenH = evenSide(pixelHeight);
  // The client's encoder for the new shape is made while the display is.
  if (auto pipeline = s->pipelineLookup(client)) {
    pipeline->prepareForDisplay(static_cast<int>(evenW), static_cast<int>(evenH));
  }
  env_.power->wakeDisplay("fit screen attempt");
  s->displayFade()->fadeOut("fill the screen enter");
  s->refreshCurtain();

  const VirtualDisplayShape reuse{Size{evenW / 2, evenH / 2}, static_cast<std::uint32_t>(evenW),
                                             static_cast<std::uint32_t>(evenH)};
  const auto key = deviceKey(*s, client);
  const bool reshapeOnly = s->fitScreen()->belongsTo(client, key, reuse);
  if (!reshapeOnly) {
    s.reset();
    Task<void> suspend = suspendCaptureForDisplayChange("fill the screen enter");
    co_await std::move(suspend);
    s = service();
    if (!s) co_return;
  } else {
    s->surface()->holdFrames();
  }
  const bool suspended = !reshapeOnly;

  auto fit = s->fitScreen();
  Task<FitScreenSession::EnterResult> enter =
      fit->enter(deviceName(*s, client, "Tavrel"), client, key, pinnedCaptureDisplayID_, pixelWidth,
                 pixelHeight);
  s.reset();
  const auto entered = co_await std::move(enter);
  s = service();
  if (!s) co_return;

  if (!s->clients().contains(client)) {
    TavrelLogSink::emit("TavrelMac:client=%@ fitscreen enter abandoned — peer left, nothing to answer",
                        client.shortID());
    s->setHoldsStreamForFit(client, false);
    if (!s->fitScreen()->exit(client, "peer left during enter", false)) {
      s->displayFade()->fadeIn();
      resumeCaptureAfterDisplayChange("fill the screen abandoned");
      releaseAfterFit({.heldChange = true});
    }
  } else if (!entered) {
    s->displayFade()->fadeIn();
    resumeCaptureAfterDisplayChange("fill the screen refused");
    releaseAfterFit({.heldChange = true});
    TavrelLogSink::emit("TavrelMac:fitscreen request peer=%@ refused after %.1f ms — %@", client.shortID(),
                        (wallNow() - enterStart) * 1000.0, entered.error());
    s->send(msg::FitScreenState{false, entered.error()}, client);
    releaseFitStreamHold(client, "fit refused");
  } else {
    queueCaptureRetarget(Retarget{*entered, suspended ? "focus window" : "focus window resized", true, true,
                                  !suspended});
    s->send(msg::FitScreenState{true, ""}, client);
    if (env_.updateLocalActivityWatch) env_.updateLocalActivityWatch();
    s->fitScreenNotice()->showOnce(deviceName(*s, client, "A device"), key.value_or(""), s->curtain()->isShowing());
    TavrelLogSink::emit("TavrelMac:fitscreen request peer=%@ enter=%.1f total=%.1f ms (retarget still queued)",
                        client.shortID(), (wallNow() - enterStart) * 1000.0, (wallNow() - startedAt) * 1000.0);
  }
  releaseHeldFitScreenRequest(client);
  fitEnterAnswered(client);
}

void SessionCaptureManager::fitEnterAnswered(HostClientID client) {
  if (auto it = std::find(fitEntersInFlight_.begin(), fitEntersInFlight_.end(), client);
      it != fitEntersInFlight_.end()) {
    fitEntersInFlight_.erase(it);
  }
}

Task<std::optional<FitScreenSession::ParkOutcome>> SessionCaptureManager::parkFitScreenForLeave(
    HostClientID client) {
  auto keep = shared_from_this();
  auto s = service();
  if (!s) co_return std::nullopt;
  auto fit = s->fitScreen();
  s.reset();
  Task<FitScreenSession::ParkOutcome> park = fit->parkForLeave(client);
  const auto outcome = co_await std::move(park);
  if (!service()) co_return std::nullopt;
  co_return outcome;
}

Task<void> SessionCaptureManager::leaveFitScreen(HostClientID client, double startedAt) {
  auto keep = shared_from_this();
  Task<std::optional<FitScreenSession::ParkOutcome>> park = parkFitScreenForLeave(client);
  const auto outcome = co_await std::move(park);
  auto s = service();
  if (!outcome || !s) co_return;
  using Kind = FitScreenSession::ParkKind;
  if (outcome->kind == Kind::parked) {
    TavrelLogSink::emit("TavrelMac:fitscreen leave peer=%@ parked display=%u total=%.1f ms (retarget in place queued)",
                        client.shortID(), static_cast<std::uint64_t>(outcome->displayID),
                        (wallNow() - startedAt) * 1000.0);
    queueCaptureRetarget(Retarget{outcome->displayID, "focus window parked", true, true, true});
    if (env_.updateLocalActivityWatch) env_.updateLocalActivityWatch();
  } else if (outcome->kind == Kind::ended) {
    TavrelLogSink::emit("TavrelMac:fitscreen leave peer=%@ ended the display instead of parking it", client.shortID());
  } else if (!s->fitScreen()->exit(client, "client turned it off", false)) {
    releaseAfterFit({.frameHold = true, .fadeIn = true, .heldChange = true});
  }
  releaseHeldFitScreenRequest(client);
}

Task<void> SessionCaptureManager::leaveFitScreenAfterPeerDrop(HostClientID client) {
  auto keep = shared_from_this();
  Task<std::optional<FitScreenSession::ParkOutcome>> park = parkFitScreenForLeave(client);
  const auto outcome = co_await std::move(park);
  auto s = service();
  if (!outcome || !s) co_return;
  using Kind = FitScreenSession::ParkKind;
  if (outcome->kind == Kind::parked) {
    queueCaptureRetarget(Retarget{outcome->displayID, "focus window kept for its device", true, true, true});
    if (env_.updateLocalActivityWatch) env_.updateLocalActivityWatch();
  } else if (outcome->kind == Kind::nothingParked && !s->fitScreen()->exit(client, "peer dropped", false)) {
    releaseAfterFit({.frameHold = true, .fadeIn = true, .streamHolds = true, .heldChange = true});
  }
  releaseEveryHeldFitScreenRequest();
}

// ------------------------------------------------------------------ Fill the Screen as devices come and go

void SessionCaptureManager::releaseFitScreenForNewerDial(HostClientID older) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  s->fitScreen()->exit(older, "replaced by the same device", true);
}

void SessionCaptureManager::settleFitScreenAfterPeerDrop(HostClientID client, bool owner, bool onlyThisDevice) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  FitScreenSession& fit = *s->fitScreen();
  // Another device still watches: the display is reshaped to this computer's own and kept for
  // the phone's return.
  bool parkRefused = false;
  if (owner && !onlyThisDevice) {
    if (fit.reserveParkForReturn(client, true)) {
      s->displayFade()->fadeOut("fill the screen — peer dropped, parking for its return");
      s->refreshCurtain();
      s->surface()->holdFrames();
      s->surface()->clearLatestFrame();
      auto handle = leaveFitScreenAfterPeerDrop(client).start(main());
      (void)handle;
      return;
    }
    parkRefused = true;
  }
  if (parkRefused || fit.parkedOwner() == client) {
    s->displayFade()->fadeOut("fill the screen exit — peer dropped");
    s->refreshCurtain();
  }
  // The only device left: its display lingers for the same phone (or until somebody uses this
  // computer, or 12 h); otherwise it ends.
  fit.exit(client, "peer dropped", onlyThisDevice);
}

bool SessionCaptureManager::parkLingeringDisplayForViewer(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return true;
  FitScreenSession& fit = *s->fitScreen();
  if (fit.isKeepingDisplayForReturn()) {
    holdStreamForFit(client, "a kept display is being parked");
    return false;
  }
  const auto lingering = fit.lingering();
  if (s->changingAddedDisplays() > 0 && lingering) {
    holdStreamForFit(client, "an added display is still settling — the lingering display waits");
    waitForAddedDisplays(client);
    return false;
  }
  if (fit.reserveLingeringPark()) {
    holdStreamForFit(client, "a lingering display is being parked for it");
    s->displayFade()->fadeOut("fill the screen — parking a lingering display for a viewer");
    s->refreshCurtain();
    s->surface()->holdFrames();
    s->surface()->clearLatestFrame();
    startParkLingeringDisplay();
    return false;
  }
  if (lingering && !lingering->atHome && !fit.isEntering()) {
    fit.endLinger("a viewer connected that is not using it");
  }
  return true;
}

namespace {

Task<void> parkLingeringDisplay(std::weak_ptr<SessionCaptureManager> weak) {
  auto self = weak.lock();
  auto s = self ? self->service() : nullptr;
  if (!s) co_return;
  auto fit = s->fitScreen();
  s.reset();
  self.reset();
  Task<FitScreenSession::ParkOutcome> park = fit->runLingeringPark();
  const auto outcome = co_await std::move(park);
  self = weak.lock();
  s = self ? self->service() : nullptr;
  if (!s) co_return;
  using Kind = FitScreenSession::ParkKind;
  if (outcome.kind == Kind::parked) {
    self->queueCaptureRetarget({outcome.displayID, "focus window parked for a viewer", true, true, true});
  } else if (outcome.kind == Kind::nothingParked) {
    self->releaseAfterFit({.frameHold = true, .fadeIn = true, .streamHolds = true, .heldChange = true});
  }
  self->releaseEveryHeldFitScreenRequest();
}

}  // namespace

void SessionCaptureManager::startParkLingeringDisplay() {
  requireOn(main());
  auto handle = parkLingeringDisplay(weakSelf()).start(main());
  (void)handle;
}

// ------------------------------------------------------------------ held requests and the settle

void SessionCaptureManager::releaseHeldFitScreenRequest(HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const auto held = s->takeFitRequestHeldForReshape(client);
  if (!held) return;
  if (!s->clients().contains(client)) return;
  TavrelLogSink::emit("TavrelMac:client=%@ fitScreenRequest released — the change before it landed, enabled=%d %ux%u",
                      client.shortID(), static_cast<std::int64_t>(held->enabled ? 1 : 0),
                      static_cast<std::uint64_t>(held->pixelWidth), static_cast<std::uint64_t>(held->pixelHeight));
  s->handlers().handleFitScreenRequest(*held, client);
}

void SessionCaptureManager::releaseEveryHeldFitScreenRequest() {
  auto s = service();
  if (!s) return;
  const std::vector<HostClientID> held =
      s->clientsHoldingFitRequestForReshape();
  for (auto client : held) releaseHeldFitScreenRequest(client);
}

std::vector<HostClientID> SessionCaptureManager::resumeAfterAddedDisplaysSettle() {
  requireOn(main());
  auto s = service();
  if (!s) return {};
  const auto waiting = std::exchange(viewersWaitingOnAddedDisplays_, {});
  std::vector<HostClientID> answered;
  for (auto client : waiting) {
    if (!s->clients().contains(client) || s->holdsFitRequestForReshape(client)) continue;
    const bool wasHolding = s->holdsStreamForFit(client);
    if (wasHolding) s->setHoldsStreamForFit(client, false);
    answered.push_back(client);
    if (wasHolding) {
      TavrelLogSink::emit("TavrelMac:client=%@ the lingering display's answer, after the added display settled",
                          client.shortID());
      fitStreamHoldTokens_.erase(client);
      if (parkLingeringDisplayForViewer(client)) {
        if (auto pipeline = s->pipeline(client)) pipeline->videoRouteReady();
      }
      if (!s->holdsStreamForFit(client)) viewerRefresh();
      continue;
    }
    const auto lingering = s->fitScreen()->lingering();
    if (lingering) {
      TavrelLogSink::emit("TavrelMac:client=%@ the lingering display's answer, its picture already started",
                          client.shortID());
    }
    if (s->fitScreen()->reserveLingeringPark()) {
      s->displayFade()->fadeOut("fill the screen — parking a lingering display for a viewer");
      s->refreshCurtain();
      s->surface()->holdFrames();
      startParkLingeringDisplay();
    } else if (lingering && !lingering->atHome && !s->fitScreen()->isEntering()) {
      s->fitScreen()->endLinger("a viewer connected that is not using it");
    }
  }
  return answered;
}

// ------------------------------------------------------------------ the Fill the Screen session's events

void SessionCaptureManager::fitScreenDisplaced(HostClientID peer, const std::string& byDevice) {
  auto s = service();
  if (!s) return;
  std::string name = trimmed(byDevice);
  if (name.empty()) name = "Another device";
  TavrelLogSink::emit("TavrelMac:fitscreen displaced peer=%@ by=%@", peer.shortID(), name);
  s->send(msg::FitScreenState{false, name + " is now using Fill the Screen on this computer. This computer can only "
                                            "take one device’s shape at a time."},
          peer);
}

void SessionCaptureManager::fitScreenEnded(HostClientID owner, std::optional<std::uint32_t> previousPin,
                                           std::optional<std::string> reason, std::uint32_t endedDisplay) {
  auto s = service();
  if (!s) return;
  s->send(msg::FitScreenState{false, reason.value_or("")}, owner);
  s->surface()->invalidateDisplayCache();
  const auto current = s->surface()->streamedDisplayID();
  bool attached = false;
  if (current && env_.displays) {
    for (const auto& screen : env_.displays->screens()) attached = attached || screen.id == *current;
  }
  if (current && *current != endedDisplay && attached) {
    TavrelLogSink::emit(
        "TavrelMac:fitscreen ended (display %u) — the pinned capture stays on display %u, chosen during the fit",
        static_cast<std::uint64_t>(endedDisplay), static_cast<std::uint64_t>(*current));
    lastKnownOnlineDisplayIDs_.clear();
  } else {
    queueCaptureRetarget(Retarget{previousPin, "focus window ended", true, true, false});
  }
  if (env_.updateLocalActivityWatch) env_.updateLocalActivityWatch();
  updateHeadlessDisplay("fill the screen ended");
}

void SessionCaptureManager::rememberDisplacedPin() {
  auto s = service();
  if (!s || displacedPinnedDisplayID_) return;
  const auto pinned = pinnedCaptureDisplayID_;
  if (!pinned || *pinned == 0 || s->fitScreen()->isBuiltDisplay(*pinned)) return;
  displacedPinnedDisplayID_ = pinned;
}

}  // namespace tavrel

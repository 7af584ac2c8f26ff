// Display changes: the pinned display re-derived, each display's capture kept to its display,
// devices moved off a display that went away and back when it returns, and the headless
// display built or removed. A change that arrives while another display change owns the
// capture is held and run again once.

#include <algorithm>
#include <set>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"
#include "platform/display/display_registry.h"

namespace tavrel {

namespace {

constexpr std::string_view kMirrorLostNotice =
    "This computer kept its own screen beside Fill the Screen instead of behind it, so Fill the Screen was turned off.";

}  // namespace

void SessionCaptureManager::rerunHeldDisplayChange() {
  auto s = service();
  if (!s || !heldDisplayParametersChange_) return;
  heldDisplayParametersChange_ = false;
  TavrelLogSink::emit("TavrelMac:display parameters — re-running the change held during a retarget");
  handleDisplayParametersChanged();
}

void SessionCaptureManager::handleDisplayParametersChanged() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const auto screens = env_.displays ? env_.displays->screens() : std::vector<DisplayScreen>{};
  if (!s->isRunning()) {
    if (s->startOwedDisplay() && !s->isPreparingHeadlessDisplay() && !screens.empty()) {
      s->setStartOwedDisplay(false);
      TavrelLogSink::emit("TavrelMac:a display came online — starting hosting");
      s->startHostingWhenReady();
    }
    return;
  }
  s->surface()->invalidateDisplayCache();
  if (s->fitScreen()->isEntering()) {
    heldDisplayParametersChange_ = true;
    TavrelLogSink::emit("TavrelMac:display parameters changed — held, fit screen still settling");
    return;
  }
  if (s->changingAddedDisplays() != 0) {
    heldDisplayParametersChange_ = true;
    TavrelLogSink::emit("TavrelMac:display parameters changed — held, an added display is still settling");
    return;
  }
  s->broadcastMacDisplays();
  reconcileSideDisplays();
  updateHeadlessDisplay("display parameters changed");

  using MirrorCheck = FitScreenSession::MirrorCheck;
  const auto mirror = s->fitScreen()->checkMirrorAfterDisplayChange("display parameters changed", !s->clients().empty());
  if (mirror == MirrorCheck::repaired) return;
  if (mirror == MirrorCheck::mirrorLost) {
    TavrelLogSink::emit("TavrelMac:fitscreen mirror LOST — this Mac keeps its own display beside the fit; ending it");
    std::optional<std::string> notice;
    if (s->fitScreen()->activeOwner()) notice = std::string(kMirrorLostNotice);
    s->fitScreen()->end("mirror lost", notice);
    return;
  }
  if (pendingCaptureRetarget_ || displaySwitchTask_) {
    heldDisplayParametersChange_ = true;
    TavrelLogSink::emit("TavrelMac:display parameters changed — held, a capture retarget owns it");
    return;
  }
  if (auto displaced = displacedPinnedDisplayID_) {
    const bool back = std::any_of(screens.begin(), screens.end(), [&](const auto& sc) { return sc.id == *displaced; });
    if (back) {
      TavrelLogSink::emit("TavrelMac:pinned display=%u is back — capture returns to it from %u",
                          static_cast<std::uint64_t>(*displaced),
                          static_cast<std::uint64_t>(pinnedCaptureDisplayID_.value_or(0)));
      pinnedCaptureDisplayID_ = *displaced;
      displacedPinnedDisplayID_ = std::nullopt;
    }
  }
  auto chosen = s->choosePinnedCaptureDisplay();
  if (!chosen) return;
  s->persistPinnedCaptureDisplay();
  const auto online = onlineInPlatformOrder();
  if (online == lastKnownOnlineDisplayIDs_ && s->sharedDisplayInfo() == chosen) {
    TavrelLogSink::emit("TavrelMac:display parameters changed — no-op for id=%u %.0f×%.0f @%.0fx, not retargeting",
                        static_cast<std::uint64_t>(chosen->displayID), chosen->boundsWidth, chosen->boundsHeight,
                        chosen->backingScaleFactor);
    sendDisplayListIfChanged();
    checkCaptureSize("a display change that moved nothing the host knew of");
    return;
  }
  const bool infoUnchanged = s->sharedDisplayInfo() == chosen;
  lastKnownOnlineDisplayIDs_ = online;
  s->setDisplayInfo(chosen);
  s->surface()->setPreferredDisplayID(pinnedCaptureDisplayID_);
  s->refreshAvailableCaptureDisplays();
  s->broadcastDisplayInfo(*chosen);
  sendDisplayListIfChanged();
  if (infoUnchanged) {
    TavrelLogSink::emit("TavrelMac:display set changed — list republished, capture untouched (id=%u, %d display(s))",
                        static_cast<std::uint64_t>(chosen->displayID), static_cast<std::int64_t>(online.size()));
    return;
  }
  TavrelLogSink::emit("TavrelMac:display parameters changed → id=%u %.0f×%.0f @%.0fx",
                      static_cast<std::uint64_t>(chosen->displayID), chosen->boundsWidth, chosen->boundsHeight,
                      chosen->backingScaleFactor);
  queueCaptureRetarget({pinnedCaptureDisplayID_, "display parameters", true, true, false});
}

void SessionCaptureManager::reconcileSideDisplays() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  std::set<std::uint32_t> present;
  if (env_.displays) {
    for (const auto& screen : env_.displays->screens()) present.insert(screen.id);
  }
  const auto sides = sideCaptures_;
  for (const auto& [displayID, capture] : sides) {
    if (present.contains(displayID)) {
      auto info = displayInfoForDisplay(displayID);
      if (!info || info == capture->displayInfo) continue;
      capture->displayInfo = info;
      for (const auto& p : pipelinesServedBy(*capture)) {
        if (isActiveViewer(*p)) continue;
        updateDisplayInfoLookup(p->id);
        s->send(msg::DisplayInfo{*info}, p->id);
        p->refitAfterDisplaySwitch();
      }
      restartSideCapture(capture, "its display changed shape");
      continue;
    }
    // An added display the system mirrored behind another display is brought back out by the
    // added displays; until they do, it is a display that went away.
    closeDesks(capture, "That display is no longer on this computer.");
    const std::string reason = "its display " + std::to_string(displayID) + " went away";
    for (const auto& p : pipelinesServedBy(*capture)) {
      if (!s->clients().contains(p->id)) continue;
      s->setClientChosenDisplay(p->id, displayID);
      moveClient(p->id, s->pinnedCapture(), reason);
    }
    dropSideCaptureIfUnwatched(capture);
  }
  const auto chosen = s->clientChosenDisplays();
  for (const auto& [client, displayID] : chosen) {
    if (!present.contains(displayID)) continue;
    if (clientSideCaptures_.contains(client)) continue;
    s->setClientChosenDisplay(client, std::nullopt);
    if (!s->clients().contains(client)) continue;
    const auto pinned = pinnedCaptureDisplayID_;
    if (!pinned || *pinned != displayID) handleSelectDisplay(displayID, client);
  }
}

void SessionCaptureManager::updateHeadlessDisplay(const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s || !s->isRunning() || s->fitScreen()->isEntering() || s->fitScreen()->holdsDisplay()) return;
  if (s->changingAddedDisplays() != 0) {
    heldDisplayParametersChange_ = true;
    TavrelLogSink::emit("TavrelMac:headless display (%@) — held, an added display is still settling", reason);
    return;
  }
  auto& headless = *s->headlessDisplay();
  if (auto own = headless.virtualDisplayID()) {
    s->cancelHeadlessRetry();
    const auto built = s->fitScreen()->builtDisplayIDs();
    const auto members = env_.pool->memberDisplayIDs();
    const auto online = env_.displays ? env_.displays->onlineDisplayIDs() : std::vector<DisplayID>{};
    for (auto id : online) {
      if (id == *own || built.contains(id) || members.contains(id)) continue;
      headless.remove("a display was connected (" + reason + ")");
      break;
    }
    return;
  }
  if (headless.isNeeded()) {
    TavrelLogSink::emit("TavrelMac:no display online (%@) — building the headless display", reason);
    standInBuildInFlight_ = true;
    spawn(main(), runHeadlessBuild(weak_from_this(), reason));
    return;
  }
  s->cancelHeadlessRetry();
}

Task<void> SessionCaptureManager::runHeadlessBuild(std::weak_ptr<SessionCaptureManager> weak, std::string reason) {
  auto self = weak.lock();
  auto s = self ? self->service() : nullptr;
  if (!s) co_return;
  auto headless = s->headlessDisplay();
  s.reset();
  Task<bool> build = headless->build();
  const bool built = co_await std::move(build);
  s = self->service();
  if (!s) co_return;
  self->standInBuildInFlight_ = false;
  if (!s->isRunning()) {
    headless->remove("hosting stopped while it was built");
    co_return;
  }
  if (built) {
    s->cancelHeadlessRetry();
  } else {
    s->scheduleHeadlessRetry(reason);
  }
}

}  // namespace tavrel

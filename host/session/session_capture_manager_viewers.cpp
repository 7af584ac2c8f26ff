// Settings of the running streams that follow their viewers: the pause when every viewer is
// in the background, the frame rate, and whether the cursor is drawn into the picture.

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

int neededFrameRate(const HostClientPipelinePort& pipeline) {
  return pipeline.snapshot().dataSaverMode == DataSaverMode::reduced ? SessionCaptureManager::kReducedFrameRate
                                                          : SessionCaptureManager::kStandardFrameRate;
}

std::string viewerName(const CaptureManagerContext& s, HostClientID id) {
  if (auto name = s.clientDisplayName(id)) return *name;
  return id.shortID();
}

}  // namespace

void SessionCaptureManager::updateViewerActivity() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  updateAddedDisplayWatchers();
  s->broadcastMacDisplays();

  const auto sides = sideCaptures_;
  for (const auto& [displayID, capture] : sides) {
    if (hasActiveViewer(*capture)) {
      capture->lingerWork.cancel();
      capture->lingerWork = TimerHandle();
      updateCaptureFrameRate(capture);
    } else {
      scheduleSurfaceStop(capture, "all its viewers backgrounded");
    }
  }

  bool activeElsewhere = false;
  for (const auto& [id, capture] : clientSideCaptures_) {
    auto it = s->clients().find(id);
    if (it != s->clients().end() && it->second && isActiveViewer(*it->second)) activeElsewhere = true;
  }
  for (const auto& [id, desk] : desks_) {
    if (desk.pipeline && isActiveViewer(*desk.pipeline)) activeElsewhere = true;
  }

  std::vector<std::shared_ptr<HostClientPipelinePort>> viewers;
  for (const auto& p : pipelinesServedBy(*s->pinnedCapture())) {
    if (isActiveViewer(*p)) viewers.push_back(p);
  }

  if (!viewers.empty()) {
    updateCaptureFrameRates(std::nullopt);
    updateCaptureCursors();
    std::string names;
    for (const auto& p : viewers) {
      if (!names.empty()) names += ", ";
      names += viewerName(*s, p->id);
    }
    s->setStatusDetail(std::to_string(viewers.size()) + " active viewer(s) · " + names);
  } else if (!activeElsewhere) {
    if (!s->clients().empty()) {
      TavrelLogSink::emit("TavrelMac:surface pause — all %d viewer(s) backgrounded",
                          static_cast<std::int64_t>(s->clients().size()));
      s->setStatusDetail("All viewers in background — capture paused");
    }
    scheduleSurfaceStop(s->pinnedCapture(), "all viewers backgrounded");
    updateCaptureCursors();
    s->overlay()->hideAll();
    return;
  } else {
    scheduleSurfaceStop(s->pinnedCapture(), "its viewers are on other displays or backgrounded");
    updateCaptureCursors();
  }
  s->refreshOverlay();
  s->refreshCurtain();
}

void SessionCaptureManager::updateCaptureFrameRate(const std::shared_ptr<HostCapturePort>& capture) {
  requireOn(main());
  std::optional<int> rate;
  for (const auto& p : pipelinesServedBy(*capture)) {
    if (isActiveViewer(*p)) rate = std::max(rate.value_or(0), neededFrameRate(*p));
  }
  capture->surface->setFrameRate(rate);
}

void SessionCaptureManager::updateCaptureFrameRates(std::optional<HostClientID> starting) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  const auto sides = sideCaptures_;
  for (const auto& [displayID, capture] : sides) updateCaptureFrameRate(capture);
  std::optional<int> rate;
  for (const auto& p : pipelinesServedBy(*s->pinnedCapture())) {
    // A client whose capture is being started for it counts before it is an active viewer.
    if (isActiveViewer(*p) || (starting && p->id == *starting)) {
      rate = std::max(rate.value_or(0), neededFrameRate(*p));
    }
  }
  s->surface()->setFrameRate(rate);
}

void SessionCaptureManager::handleDataSaverModeChanged(DataSaverMode mode, HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  updateCaptureFrameRates(std::nullopt);
  if (s->clientAudioOn(client)) s->audio()->setReducedProfile(mode == DataSaverMode::reduced, client);
}

std::set<HostClientID> SessionCaptureManager::cursorCandidates(const HostCapturePort& capture) {
  auto s = service();
  if (!s) return {};
  const auto wanting = s->cursorService()->peersWantingLocalCursor();
  std::set<HostClientID> out;
  for (const auto& p : pipelinesServedBy(capture)) {
    if (wanting.contains(p->id)) out.insert(p->id);
  }
  return out;
}

void SessionCaptureManager::updateCaptureCursors() {
  requireOn(main());
  auto s = service();
  if (!s) return;
  updateCaptureCursor(s->pinnedCapture(), cursorCandidates(*s->pinnedCapture()));
  const auto sides = sideCaptures_;
  for (const auto& [displayID, capture] : sides) updateCaptureCursor(capture, cursorCandidates(*capture));
}

void SessionCaptureManager::updateCaptureCursor(const std::shared_ptr<HostCapturePort>& capture,
                                                const std::set<HostClientID>& candidates) {
  requireOn(main());
  auto s = service();
  if (!s || !capture) return;
  const int token = ++capture->cursorDecision;
  std::set<HostClientID> viewers;
  for (const auto& p : pipelinesServedBy(*capture)) {
    if (isActiveViewer(*p)) viewers.insert(p->id);
  }
  const bool allDrawThemselves = !viewers.empty() && std::includes(candidates.begin(), candidates.end(),
                                                                   viewers.begin(), viewers.end());
  if (allDrawThemselves && s->cursorService()->refreshCurrentShape()) {
    std::weak_ptr<SessionCaptureManager> weak = weak_from_this();
    std::weak_ptr<HostCapturePort> weakCapture = capture;
    WeakExecutor mainActor = main().weak();
    capture->surface->setShowsCursor(false, [weak, weakCapture, mainActor, token, candidates, viewers](bool applied) {
      mainActor.post([weak, weakCapture, token, candidates, viewers, applied] {
        auto self = weak.lock();
        auto target = weakCapture.lock();
        auto session = self ? self->service() : nullptr;
        if (!session || !target || target->cursorDecision != token) return;
        for (auto id : candidates) session->cursorService()->setDrawLocally(applied && viewers.contains(id), id);
      });
    });
    return;
  }
  for (auto id : candidates) {
    if (!s->cursorService()->knows(id)) continue;
    s->cursorService()->setDrawLocally(false, id);
    s->cursorService()->sendState(id);
    s->cursorService()->updateWatch();
  }
  capture->surface->setShowsCursor(true, {});
}

}  // namespace tavrel

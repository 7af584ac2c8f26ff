// Desks: extra window-sized views of one of the Mac's displays that a client opens beside its
// main stream, each with its own pipeline fed by the display's shared capture.

#include <cmath>
#include <string>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

namespace {

bool deskSizeIsShowable(const DeskOpenRequest& r) {
  // Comparisons with a NaN are false, so a NaN fails each of them.
  return r.nativeWidth > 0 && r.nativeHeight > 0 && r.pointsWidth >= 1.0 && r.pointsHeight >= 1.0 &&
         r.nativeScale >= 0.5 && r.nativeScale <= 4.0;
}

}  // namespace

const HostDesk* SessionCaptureManager::desk(HostClientID owner, std::uint16_t number) const {
  auto s = service();
  if (!s) return nullptr;
  for (const auto& [id, d] : desks_) {
    if (d.owner == owner && d.number == number) return &d;
  }
  return nullptr;
}

void SessionCaptureManager::openDesk(const DeskOpenRequest& request, HostClientID client) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  auto mainPipeline = s->clients().find(client);
  if (mainPipeline == s->clients().end() || !mainPipeline->second) return;

  auto refuse = [&](const std::string& reason) {
    TavrelLogSink::emit("TavrelMac:client=%@ desk=%u refused — %@", client.shortID(),
                        static_cast<std::uint64_t>(request.desk), reason);
    s->send(msg::DeskState{DeskStateAnswer{request.desk, false, request.displayID, reason}}, client);
  };
  if (request.desk == DeskWire::firstDesk) return refuse("Desk 0 is this device's first desk.");
  if (!deskSizeIsShowable(request)) return refuse("That window size can't be shown.");
  const auto info = displayInfoForDisplay(request.displayID);
  if (!info) return refuse("That display is no longer on this computer.");

  if (const auto* existing = desk(client, request.desk)) {
    if (existing->displayID == request.displayID) {
      TavrelLogSink::emit("TavrelMac:%@ asked to open again on display %u — answered as it is",
                          existing->description(), static_cast<std::uint64_t>(request.displayID));
      const HostClientID pipelineID = existing->pipelineID;
      s->send(msg::DeskState{DeskStateAnswer{request.desk, true, request.displayID, ""}}, client);
      s->send(msg::DisplayInfo{*info}, pipelineID);
      return;
    }
  }
  std::size_t open = 0;
  for (const auto& [id, d] : desks_) {
    if (d.owner == client && d.number != request.desk) ++open;
  }
  if (open >= kMaxDesksPerClient) return refuse("This device has as many desks open as this computer allows.");
  if (!env_.makeDeskPipeline) return refuse("This computer can't open desks.");
  if (const auto* existing = desk(client, request.desk)) {
    closeDesk(existing->pipelineID, "opened again on another display", false);
  }

  auto capture = sideCaptures_.contains(request.displayID) ? sideCaptures_[request.displayID] : nullptr;
  if (!capture) capture = makeSideCapture(request.displayID, "a desk opened on it");
  if (!capture) return;
  const HostClientID pipelineID{Uuid::random()};
  auto pipeline = env_.makeDeskPipeline(DeskPipelineRequest{client, request.desk, pipelineID, s->isP2PClient(client),
                                                            capture->surface, capture->backdropCache});
  if (!pipeline) return refuse("This computer can't open desks.");
  HostDesk made{client, request.desk, pipelineID, pipeline, request.displayID, capture};
  const std::string description = made.description();
  desks_[pipelineID] = std::move(made);
  s->rebuildPipelineLookups();
  s->setDeskOwner(pipelineID, client);
  updateDisplayInfoLookup(pipelineID);
  capture->lingerWork.cancel();
  capture->lingerWork = TimerHandle{};

  ClientCapabilities caps;
  caps.deviceName = deviceName(*s, client, "A device");
  caps.nativeWidth = request.nativeWidth;
  caps.nativeHeight = request.nativeHeight;
  caps.pointsWidth = request.pointsWidth;
  caps.pointsHeight = request.pointsHeight;
  caps.nativeScale = request.nativeScale;
  caps.viewportMode = request.viewportModeRaw == 0 ? ViewportMode::peep : ViewportMode::workstation;
  caps.dataSaverMode = mainPipeline->second->snapshot().dataSaverMode;
  pipeline->handle(TavrelMessage(msg::ClientCaps{caps}));

  std::int64_t deskCount = 0;
  for (const auto& [id, d] : desks_) deskCount += d.owner == client ? 1 : 0;
  TavrelLogSink::emit("TavrelMac:%@ opened on display %u — %.0f×%.0f pt @%.1fx, mode %u (desks=%d)", description,
                      static_cast<std::uint64_t>(request.displayID), request.pointsWidth, request.pointsHeight,
                      request.nativeScale, static_cast<std::uint64_t>(request.viewportModeRaw), deskCount);
  s->send(msg::DeskState{DeskStateAnswer{request.desk, true, request.displayID, ""}}, client);
  pipeline->videoRouteReady();
  viewerRefresh();
  updateAddedDisplayWatchers();
}

void SessionCaptureManager::closeDesk(HostClientID owner, std::uint16_t number, const std::string& reason,
                                      bool tellOwner) {
  if (const auto* d = desk(owner, number)) closeDesk(d->pipelineID, reason, tellOwner);
}

void SessionCaptureManager::closeDesk(HostClientID pipelineID, const std::string& reason, bool tellOwner) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  auto it = desks_.find(pipelineID);
  if (it == desks_.end()) return;
  const HostDesk closing = it->second;
  desks_.erase(it);
  s->rebuildPipelineLookups();
  s->setDisplayInfoFor(pipelineID, std::nullopt);
  s->setDeskOwner(pipelineID, std::nullopt);
  if (closing.pipeline) {
    closing.pipeline->logSessionEnd();
    if (closing.pipeline->input) closing.pipeline->input->releaseOpenPress();
    closing.pipeline->stop();
  }
  s->addedDisplays().unwatch(pipelineID);
  std::int64_t left = 0;
  for (const auto& [id, d] : desks_) left += d.owner == closing.owner ? 1 : 0;
  TavrelLogSink::emit("TavrelMac:%@ closed — %@ (desks=%d)", closing.description(), reason, left);
  if (tellOwner) {
    s->send(msg::DeskState{DeskStateAnswer{closing.number, false, closing.displayID.value_or(0), reason}},
            closing.owner);
  }
  if (closing.capture && !hasActiveViewer(*closing.capture)) scheduleSurfaceStop(closing.capture, "its desk closed");
  viewerRefresh();
  updateAddedDisplayWatchers();
}

void SessionCaptureManager::closeDesks(HostClientID owner, const std::string& reason, bool tellOwner) {
  auto s = service();
  if (!s) return;
  std::vector<HostClientID> owned;
  for (const auto& [id, d] : desks_) {
    if (d.owner == owner) owned.push_back(id);
  }
  for (auto id : owned) closeDesk(id, reason, tellOwner);
}

void SessionCaptureManager::deskPipelineFailed(HostClientID pipelineID, const std::string& reason) {
  auto s = service();
  if (!s) return;
  auto it = desks_.find(pipelineID);
  if (it == desks_.end()) return;
  TavrelLogSink::emit("TavrelMac:%@ pipeline failed — %@", it->second.description(), reason);
  closeDesk(pipelineID, reason, true);
}

void SessionCaptureManager::handleDeskScoped(const TavrelMessage& message, HostClientID client, std::uint16_t number) {
  requireOn(main());
  auto s = service();
  if (!s || !s->isPeerAuthorized(client)) return;
  const auto* d = desk(client, number);
  if (!d) return;
  if (message.getIf<msg::SelectDisplay>() || message.getIf<msg::FitScreenRequest>()) {
    TavrelLogSink::emit("TavrelMac:%@ %@ ignored — a desk shows the display it opened on", d->description(),
                        std::string(message.typeName()));
    return;
  }
  if (const auto* cursor = message.getIf<msg::SetLocalCursor>()) {
    const HostClientID pipelineID = d->pipelineID;
    s->cursorService()->setWanted(cursor->enabled, pipelineID, number);
    if (cursor->enabled) s->cursorService()->sendPosition(pipelineID);
    updateCaptureCursors();
    return;
  }
  auto pipeline = d->pipeline;
  if (pipeline) pipeline->handle(message);
}

void SessionCaptureManager::viewerRefresh() {
  auto s = service();
  if (!s) return;
  if (env_.updateClipboardWatching) env_.updateClipboardWatching();
  s->refreshCurtain();
  updateCaptureCursors();
  s->refreshLiveSessions();
  s->broadcastMacDisplays();
}

}  // namespace tavrel

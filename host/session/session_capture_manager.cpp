// The capture manager's questions about captures and viewers, and the small entries the
// retarget runner, desks, Fill the Screen and added displays build on.

#include "host/session/session_capture_manager.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"
#include "platform/display/display_registry.h"

namespace tavrel {

std::shared_ptr<SessionCaptureManager> SessionCaptureManager::make(Environment environment) {
  TAVREL_CHECK(environment.mainActor && environment.power && environment.pool && environment.makeSurface,
               "the capture manager needs its environment");
  return std::make_shared<SessionCaptureManager>(std::move(environment));
}

SessionCaptureManager::SessionCaptureManager(Environment environment) : env_(std::move(environment)) {}

void SessionCaptureManager::attach(std::weak_ptr<HostSessionService> service) {
  TAVREL_CHECK(service_.expired(), "the capture manager serves one session");
  service_ = std::move(service);
}

// ------------------------------------------------------------------ questions

std::vector<std::shared_ptr<neighbour::HostClientPipeline>> SessionCaptureManager::pipelinesServedBy(
    const neighbour::HostCapture& capture) {
  requireOn(main());
  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> out;
  auto s = service();
  if (!s) return out;
  if (&capture == s->pinnedCapture.get()) {
    for (const auto& [id, pipeline] : s->clients.get()) {
      if (pipeline && !s->peerSideCapture.contains(id)) out.push_back(pipeline);
    }
    return out;
  }
  for (const auto& [id, pipeline] : s->clients.get()) {
    auto side = s->peerSideCapture.find(id);
    if (pipeline && side != s->peerSideCapture.end() && side->second.get() == &capture) out.push_back(pipeline);
  }
  for (const auto& [pipelineID, desk] : s->desks) {
    if (desk.pipeline && desk.capture.get() == &capture) out.push_back(desk.pipeline);
  }
  return out;
}

bool SessionCaptureManager::hasActiveViewer(const neighbour::HostCapture& capture) {
  const auto pipelines = pipelinesServedBy(capture);
  return std::any_of(pipelines.begin(), pipelines.end(), [](const auto& p) { return isActiveViewer(*p); });
}

bool SessionCaptureManager::isWatched(const neighbour::HostCapture& capture) {
  const auto pipelines = pipelinesServedBy(capture);
  return std::any_of(pipelines.begin(), pipelines.end(), [](const auto& p) { return watches(*p); });
}

bool SessionCaptureManager::isCurrentSideCapture(const neighbour::HostCapture& capture) {
  auto s = service();
  if (!s || !capture.fixedDisplayID) return false;
  auto it = s->sideCaptures.find(*capture.fixedDisplayID);
  return it != s->sideCaptures.end() && it->second.get() == &capture;
}

std::shared_ptr<neighbour::HostCapture> SessionCaptureManager::sideCaptureOf(
    const neighbour::HostCaptureSurface& surface) {
  auto s = service();
  if (!s) return nullptr;
  for (const auto& [id, capture] : s->sideCaptures) {
    if (capture && capture->surface.get() == &surface) return capture;
  }
  return nullptr;
}

std::optional<DisplayInfo> SessionCaptureManager::displayInfoForDisplay(std::uint32_t displayID) {
  auto s = service();
  if (!s || !env_.displays) return std::nullopt;
  for (const auto& screen : env_.displays->screens()) {
    if (screen.id != displayID) continue;
    DisplayInfo info;
    info.displayID = displayID;
    info.boundsWidth = screen.frame.width;
    info.boundsHeight = screen.frame.height;
    info.backingScaleFactor = screen.scale;
    info.hostDisplayName = s->customHostDisplayName.get() ? *s->customHostDisplayName.get()
                                                          : s->lanNetwork->localMacName();
    if (s->hostingHooks.machineFingerprint) info.machineFingerprint = s->hostingHooks.machineFingerprint();
    return info;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> SessionCaptureManager::onlineInPlatformOrder() const {
  if (!env_.displays) return {};
  return env_.displays->onlineDisplayIDs();
}

// ------------------------------------------------------------------ moving a client

void SessionCaptureManager::moveClient(HostClientID client, const std::shared_ptr<neighbour::HostCapture>& target,
                                       const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s || !target) return;
  auto pipelineIt = s->clients->find(client);
  if (pipelineIt == s->clients->end() || !pipelineIt->second) return;
  auto pipeline = pipelineIt->second;
  auto previous = s->capture(client);
  if (previous == target) return;

  if (target == s->pinnedCapture) {
    s->peerSideCapture.erase(client);
  } else {
    s->peerSideCapture[client] = target;
  }
  updateDisplayInfoLookup(client);
  s->broadcastMacDisplays();
  s->rebuildPipelineLookups();
  const std::string on = target->fixedDisplayID ? " display " + std::to_string(*target->fixedDisplayID)
                                                : std::string(" the shared capture");
  TavrelLogSink::emit("TavrelMac:client=%@ %@ — now on%@", client.shortID(), reason, on);
  if (isActiveViewer(*pipeline)) {
    spawn(main(), startCaptureWithRetry(target, "a device moved onto it"));
  }
  if (auto info = s->displayInfo(client)) s->send(msg::DisplayInfo{*info}, client);
  sendDisplayList(client);
  updateCaptureFrameRates(std::nullopt);
  pipeline->refitAfterDisplaySwitch();
  if (previous && previous != s->pinnedCapture && pipelinesServedBy(*previous).empty()) {
    scheduleSurfaceStop(previous, "its last viewer moved to another display");
  }
  updateCaptureCursor(target, cursorCandidates(*target));
  if (previous) updateCaptureCursor(previous, cursorCandidates(*previous));
  updateAddedDisplayWatchers();
}

// ------------------------------------------------------------------ the later parts' entries

void SessionCaptureManager::queueCaptureRetarget(const Retarget& retarget) {
  requireOn(main());
  auto s = service();
  if (!s) return;
  TavrelLogSink::emit("TavrelMac:capture retarget queued — %@ display=%u", retarget.reason,
                      static_cast<std::uint64_t>(retarget.displayID.value_or(0)));
  s->pendingCaptureRetarget.set(HostSessionService::PendingCaptureRetarget{
      retarget.displayID, retarget.reason, retarget.forceRestart, retarget.refitPipelines, retarget.inPlace});
  if (s->displaySwitchTask.get()) return;
  auto handle = runRetarget(weakSelf()).start(main());
  s->displaySwitchTask.set(std::make_shared<TaskHandle>(handle));
}

// A plain runner: moves the shared capture to the asked display and restarts it when a viewer
// watches it, one request after another.
Task<void> SessionCaptureManager::runRetarget(std::weak_ptr<SessionCaptureManager> weak) {
  for (;;) {
    auto self = weak.lock();
    auto s = self ? self->service() : nullptr;
    if (!s) co_return;
    auto pending = s->pendingCaptureRetarget.get();
    if (!pending) break;
    s->pendingCaptureRetarget.set(std::nullopt);
    auto capture = s->pinnedCapture;
    capture->lingerWork.cancel();
    if (pending->displayID) s->pinnedCaptureDisplayID.set(pending->displayID);
    s->surface->setPreferredDisplayID(s->pinnedCaptureDisplayID.get());
    if (auto info = self->displayInfoForDisplay(s->pinnedCaptureDisplayID.get().value_or(0))) s->setDisplayInfo(info);
    const bool wanted = self->hasActiveViewer(*capture);
    if (pending->forceRestart && wanted) {
      s->surface->stop();
      Task<neighbour::CaptureStartResult> start = s->surface->start();
      const auto result = co_await std::move(start);
      self = weak.lock();
      s = self ? self->service() : nullptr;
      if (!s) co_return;
      if (result) {
        capture->cancelRestartRetry();
      } else {
        TavrelLogSink::emit("TavrelMac:capture retarget failed — %@", result.error().text);
        self->scheduleCaptureRestartRetry(capture, "retarget (" + pending->reason + ")");
      }
    } else if (pending->forceRestart) {
      s->surface->stop();
    }
    if (pending->refitPipelines) {
      for (const auto& p : self->pipelinesServedBy(*capture)) p->refitAfterDisplaySwitch();
    }
    if (auto info = s->displayInfo().get()) s->broadcastDisplayInfo(*info);
    self->sendDisplayListIfChanged();
  }
  auto self = weak.lock();
  auto s = self ? self->service() : nullptr;
  if (!s) co_return;
  s->displaySwitchTask.set(nullptr);
  s->lastKnownOnlineDisplayIDs.set(self->onlineInPlatformOrder());
  self->rerunHeldDisplayChange();
}

std::vector<std::shared_ptr<neighbour::HostCaptureSurface>> SessionCaptureManager::holdCaptureFrames() {
  std::vector<std::shared_ptr<neighbour::HostCaptureSurface>> held;
  auto s = service();
  if (!s) return held;
  std::lock_guard lock(s->surface->frameLock);
  s->surface->holdingFrames = true;
  held.push_back(s->surface);
  return held;
}

bool SessionCaptureManager::displayChangeInProgress() {
  auto s = service();
  if (!s) return false;
  return s->captureSuspendedForDisplayChange.get() || s->pendingCaptureRetarget.get().has_value() ||
         s->displaySwitchTask.get() != nullptr;
}

void SessionCaptureManager::rememberDisplacedPin() {
  auto s = service();
  if (!s) return;
  if (auto pinned = s->pinnedCaptureDisplayID.get(); pinned && !s->displacedPinnedDisplayID.get()) {
    s->displacedPinnedDisplayID.set(pinned);
  }
}

std::vector<MacDisplayEntry> SessionCaptureManager::macDisplays(std::optional<HostClientID>) { return {}; }

std::optional<Size> SessionCaptureManager::displayShapes(const std::vector<MacDisplayEntry>&) {
  return std::nullopt;
}

neighbour::SessionCaptureManagement::AddedDisplayRow SessionCaptureManager::addedDisplayRow(
    const neighbour::AddedDisplays::Display& display) {
  return {display.key.device + "#" + std::to_string(display.key.number), display.key.device, display.key.number,
          display.name, display.deviceName};
}

void SessionCaptureManager::closeDesks(const std::shared_ptr<neighbour::HostCapture>& capture,
                                       const std::string& reason) {
  auto s = service();
  if (!s) return;
  std::vector<HostClientID> closing;
  for (const auto& [pipelineID, desk] : s->desks) {
    if (desk.capture == capture) closing.push_back(pipelineID);
  }
  if (closing.empty()) return;
  for (auto id : closing) {
    const auto desk = s->desks[id];
    TavrelLogSink::emit("TavrelMac:client=%@ desk %d closed — %@", desk.owner.shortID(),
                        static_cast<std::int64_t>(desk.number), reason);
    s->desks.erase(id);
  }
  s->rebuildPipelineLookups();
}

}  // namespace tavrel

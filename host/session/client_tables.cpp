// The per-client tables' lock-protected copies and the small per-client display questions.

#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"
#include "platform/display/display_registry.h"

namespace tavrel {

void HostSessionService::rebuildPipelineLookups() {
  requireOn(*mainActor_);
  // Everything is built first, so the lock is held only for the swap.
  auto lookup = clients.get();
  std::vector<SurfaceWatchers::Watch> watches;
  std::map<DeskAddress, std::shared_ptr<HostClientPipelinePort>> deskLookup;
  // A client watches its own display's capture when it has one, the shared surface otherwise.
  const auto& sideCaptures = capture_->clientSideCaptures();
  for (const auto& [id, pipeline] : clients.get()) {
    auto sideCapture = sideCaptures.find(id);
    if (sideCapture != sideCaptures.end() && sideCapture->second && sideCapture->second->surface) {
      watches.push_back({pipeline, sideCapture->second->surface});
    } else {
      watches.push_back({pipeline, surface});
    }
  }
  for (const auto& [pipelineID, desk] : capture_->desks()) {
    if (!desk.pipeline) continue;
    lookup[desk.pipelineID] = desk.pipeline;
    deskLookup[{desk.owner, desk.number}] = desk.pipeline;
    if (desk.capture && desk.capture->surface) watches.push_back({desk.pipeline, desk.capture->surface});
  }
  surfaceWatchers_.update(watches);
  std::lock_guard lock(pipelineLookupLock_);
  pipelineLookup_ = std::move(lookup);
  deskPipelineLookup_ = std::move(deskLookup);
}

std::shared_ptr<HostClientPipelinePort> HostSessionService::deskPipelineLookup(
    const DeskAddress& address) const {
  std::lock_guard lock(pipelineLookupLock_);
  auto it = deskPipelineLookup_.find(address);
  return it == deskPipelineLookup_.end() ? nullptr : it->second;
}

std::optional<DisplayInfo> HostSessionService::displayInfo(HostClientID forClient) const {
  std::lock_guard lock(displayInfoLock_);
  if (auto it = displayInfoByPeer_.find(forClient); it != displayInfoByPeer_.end()) return it->second;
  return displayInfoLookup_;
}

std::shared_ptr<HostCapturePort> HostSessionService::capture(HostClientID forClient) const {
  requireOn(*mainActor_);
  const auto& desks = capture_->desks();
  if (auto desk = desks.find(forClient); desk != desks.end() && desk->second.capture) return desk->second.capture;
  const auto& sideCaptures = capture_->clientSideCaptures();
  if (auto side = sideCaptures.find(forClient); side != sideCaptures.end() && side->second) return side->second;
  return pinnedCapture;
}

std::optional<Rect> HostSessionService::capturedDisplayBounds(HostClientID forClient) const {
  requireOn(*mainActor_);
  const auto served = capture(forClient);
  if (!served || !displayRegistry_) return std::nullopt;
  std::optional<std::uint32_t> displayID = served->fixedDisplayID;
  if (served->surface) {
    if (const auto live = served->surface->liveGeometry()) displayID = live->displayID;
  }
  if (!displayID) return std::nullopt;
  for (const DisplayRecord& record : displayRegistry_->displays()) {
    if (record.id != *displayID) continue;
    return Rect{{record.frame.x, record.frame.y}, {record.frame.width, record.frame.height}};
  }
  return std::nullopt;
}

std::set<std::uint32_t> HostSessionService::viewedDisplayIDs() const {
  requireOn(*mainActor_);
  std::set<std::uint32_t> viewed;
  for (const auto& [id, pipeline] : clients.get()) {
    if (!pipeline->snapshot().isActiveViewer() || !isPeerAuthorized(id)) continue;
    auto target = capture(id);
    // What the stream shows wins over what it was asked to show.
    if (auto streamed = target->surface ? target->surface->streamedDisplayID() : std::nullopt) {
      viewed.insert(*streamed);
    } else if (!target->fixedDisplayID && target == pinnedCapture) {
      if (const auto pinned = capture_->pinnedCaptureDisplayID()) {
        viewed.insert(*pinned);
      } else if (const DisplayID main = displayRegistry_ ? displayRegistry_->mainDisplayID() : kNoDisplay;
                 main != kNoDisplay) {
        viewed.insert(static_cast<std::uint32_t>(main));
      }
    } else if (target->fixedDisplayID) {
      viewed.insert(*target->fixedDisplayID);
    }
  }
  for (const auto& [pipelineID, desk] : capture_->desks()) {
    if (!desk.pipeline || !desk.displayID) continue;
    if (desk.pipeline->snapshot().isActiveViewer() && isPeerAuthorized(desk.owner)) {
      viewed.insert(*desk.displayID);
    }
  }
  return viewed;
}

std::optional<DisplayInfo> HostSessionService::displayInfoForDisplay(std::uint32_t displayID) const {
  return displayInfoForDisplay(displayRegistry_, displayID);
}

std::optional<DisplayInfo> HostSessionService::displayInfoForDisplay(const DisplayRegistry* registry,
                                                                     std::uint32_t displayID) const {
  if (!registry) return std::nullopt;
  for (const auto& screen : registry->screens()) {
    if (screen.id != displayID) continue;
    DisplayInfo info;
    info.displayID = displayID;
    info.boundsWidth = screen.frame.width;
    info.boundsHeight = screen.frame.height;
    info.backingScaleFactor = screen.scale;
    info.hostDisplayName = customHostDisplayName.get().value_or(lanNetwork->localMacName());
    if (hostingHooks.machineFingerprint) info.machineFingerprint = hostingHooks.machineFingerprint();
    return info;
  }
  return std::nullopt;
}

void HostSessionService::refreshCrossableDisplays() {
  requireOn(*mainActor_);
  const auto viewed = viewedDisplayIDs();
  std::vector<DisplayInfo> list;
  if (viewed.size() >= 2) {
    // The set is already in ascending order.
    for (std::uint32_t id : viewed) {
      if (auto info = displayInfoForDisplay(id)) list.push_back(std::move(*info));
    }
  }
  const auto ids = [](const std::vector<DisplayInfo>& infos) {
    std::vector<std::uint32_t> out;
    for (const auto& info : infos) out.push_back(info.displayID);
    return out;
  };
  const auto newIDs = ids(list);
  bool changed = false;
  {
    std::lock_guard lock(displayInfoLock_);
    changed = ids(crossableDisplays_) != newIDs;
    crossableDisplays_ = std::move(list);
  }
  if (!changed) return;
  std::string what;
  if (newIDs.empty()) {
    what = "nothing — " + std::to_string(viewed.size()) + " display(s) shown";
  } else {
    what = "displays ";
    for (std::size_t i = 0; i < newIDs.size(); ++i) what += (i ? ", " : "") + std::to_string(newIDs[i]);
  }
  TavrelLogSink::emit("TavrelMac:cursor crosses between %@", what);
}

std::vector<DisplayInfo> HostSessionService::crossableDisplays() const {
  std::lock_guard lock(displayInfoLock_);
  return crossableDisplays_;
}

void HostSessionService::updateTextFocusWatching() {
  requireOn(*mainActor_);
  const bool wanted = !authorizedClients().empty();
  if (wanted == isTextFocusWatching) return;
  isTextFocusWatching = wanted;
  if (wanted) {
    textFocus->start();
  } else {
    textFocus->stop();
  }
}

}  // namespace tavrel

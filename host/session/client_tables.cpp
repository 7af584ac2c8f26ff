// The per-client tables' lock-protected copies and the small per-client display questions.

#include "base/check.h"
#include "host/session/host_session_service.h"

namespace tavrel {

void HostSessionService::rebuildPipelineLookups() {
  requireOn(*mainActor_);
  // Everything is built first, so the lock is held only for the swap.
  auto lookup = clients.get();
  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> fanOut;
  std::map<const void*, std::vector<std::shared_ptr<neighbour::HostClientPipeline>>> side;
  std::map<neighbour::DeskAddress, std::shared_ptr<neighbour::HostClientPipeline>> deskLookup;
  for (const auto& [id, pipeline] : clients.get()) {
    auto sideCapture = peerSideCapture.find(id);
    if (sideCapture != peerSideCapture.end() && sideCapture->second && sideCapture->second->surface) {
      side[sideCapture->second->surface.get()].push_back(pipeline);
    } else {
      fanOut.push_back(pipeline);
    }
  }
  for (const auto& [pipelineID, desk] : desks) {
    if (!desk.pipeline) continue;
    lookup[desk.pipelineID] = desk.pipeline;
    deskLookup[{desk.owner, desk.number}] = desk.pipeline;
    if (desk.capture && desk.capture->surface) side[desk.capture->surface.get()].push_back(desk.pipeline);
  }
  std::lock_guard lock(pipelineLookupLock_);
  pipelineLookup_ = std::move(lookup);
  pipelineFanOut_ = std::move(fanOut);
  sideFanOut_ = std::move(side);
  deskPipelineLookup_ = std::move(deskLookup);
}

std::vector<std::shared_ptr<neighbour::HostClientPipeline>> HostSessionService::pipelineFanOut() const {
  std::lock_guard lock(pipelineLookupLock_);
  return pipelineFanOut_;
}

std::vector<std::shared_ptr<neighbour::HostClientPipeline>> HostSessionService::sideFanOut(
    const neighbour::HostCaptureSurface& surface) const {
  std::lock_guard lock(pipelineLookupLock_);
  auto it = sideFanOut_.find(&surface);
  return it == sideFanOut_.end() ? std::vector<std::shared_ptr<neighbour::HostClientPipeline>>{} : it->second;
}

std::shared_ptr<neighbour::HostClientPipeline> HostSessionService::deskPipelineLookup(
    const neighbour::DeskAddress& address) const {
  std::lock_guard lock(pipelineLookupLock_);
  auto it = deskPipelineLookup_.find(address);
  return it == deskPipelineLookup_.end() ? nullptr : it->second;
}

std::optional<DisplayInfo> HostSessionService::displayInfo(HostClientID forClient) const {
  std::lock_guard lock(displayInfoLock_);
  if (auto it = displayInfoByPeer.find(forClient); it != displayInfoByPeer.end()) return it->second;
  return displayInfoLookup_;
}

std::shared_ptr<neighbour::HostCapture> HostSessionService::capture(HostClientID forClient) const {
  requireOn(*mainActor_);
  if (auto desk = desks.find(forClient); desk != desks.end() && desk->second.capture) return desk->second.capture;
  if (auto side = peerSideCapture.find(forClient); side != peerSideCapture.end() && side->second) return side->second;
  return pinnedCapture;
}

std::set<std::uint32_t> HostSessionService::viewedDisplayIDs() const {
  requireOn(*mainActor_);
  std::set<std::uint32_t> viewed;
  const auto& authorized = peerAuthorized_.get();
  for (const auto& [id, pipeline] : clients.get()) {
    if (!pipeline->viewerActive || !pipeline->hasVideoRoute || !authorized.contains(id)) continue;
    auto target = capture(id);
    if (target->fixedDisplayID) {
      viewed.insert(*target->fixedDisplayID);
    } else if (target == pinnedCapture && pinnedCaptureDisplayID.get()) {
      viewed.insert(*pinnedCaptureDisplayID.get());
    } else if (target == pinnedCapture && target->surface && target->surface->preferredDisplayID()) {
      viewed.insert(*target->surface->preferredDisplayID());
    }
  }
  for (const auto& [pipelineID, desk] : desks) {
    if (!desk.pipeline || !desk.displayID) continue;
    if (desk.pipeline->viewerActive && desk.pipeline->hasVideoRoute && authorized.contains(desk.owner)) {
      viewed.insert(*desk.displayID);
    }
  }
  return viewed;
}

}  // namespace tavrel

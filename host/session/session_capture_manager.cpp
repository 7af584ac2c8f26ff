// The capture manager's questions about captures and viewers, moving a client between
// captures, and small helpers the other parts share.

#include "host/session/session_capture_manager.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/display/display_registry.h"

namespace tavrel {

std::shared_ptr<SessionCaptureManager> SessionCaptureManager::make(Environment environment) {
  TAVREL_CHECK(environment.mainActor && environment.power && environment.pool && environment.makeSurface,
               "the capture manager needs its environment");
  return std::make_shared<SessionCaptureManager>(std::move(environment));
}

SessionCaptureManager::SessionCaptureManager(Environment environment) : env_(std::move(environment)) {}

void SessionCaptureManager::attach(std::weak_ptr<CaptureManagerContext> service) {
  TAVREL_CHECK(service_.expired(), "the capture manager serves one session");
  service_ = std::move(service);
}

// ------------------------------------------------------------------ questions

std::vector<std::shared_ptr<HostClientPipelinePort>> SessionCaptureManager::pipelinesServedBy(
    const HostCapturePort& capture) {
  requireOn(main());
  std::vector<std::shared_ptr<HostClientPipelinePort>> out;
  auto s = service();
  if (!s) return out;
  if (&capture == s->pinnedCapture().get()) {
    for (const auto& [id, pipeline] : s->clients()) {
      if (pipeline && !clientSideCaptures_.contains(id)) out.push_back(pipeline);
    }
    return out;
  }
  for (const auto& [id, pipeline] : s->clients()) {
    auto side = clientSideCaptures_.find(id);
    if (pipeline && side != clientSideCaptures_.end() && side->second.get() == &capture) out.push_back(pipeline);
  }
  for (const auto& [pipelineID, desk] : desks_) {
    if (desk.pipeline && desk.capture.get() == &capture) out.push_back(desk.pipeline);
  }
  return out;
}

bool SessionCaptureManager::hasActiveViewer(const HostCapturePort& capture) {
  const auto pipelines = pipelinesServedBy(capture);
  return std::any_of(pipelines.begin(), pipelines.end(), [](const auto& p) { return isActiveViewer(*p); });
}

bool SessionCaptureManager::isWatched(const HostCapturePort& capture) {
  const auto pipelines = pipelinesServedBy(capture);
  return std::any_of(pipelines.begin(), pipelines.end(), [](const auto& p) { return watches(*p); });
}

bool SessionCaptureManager::isCurrentSideCapture(const HostCapturePort& capture) {
  auto s = service();
  if (!s || !capture.fixedDisplayID) return false;
  auto it = sideCaptures_.find(*capture.fixedDisplayID);
  return it != sideCaptures_.end() && it->second.get() == &capture;
}

std::shared_ptr<HostCapturePort> SessionCaptureManager::sideCaptureOf(
    const HostCaptureSurfacePort& surface) {
  auto s = service();
  if (!s) return nullptr;
  for (const auto& [id, capture] : sideCaptures_) {
    if (capture && capture->surface.get() == &surface) return capture;
  }
  return nullptr;
}

std::optional<DisplayInfo> SessionCaptureManager::displayInfoForDisplay(std::uint32_t displayID) {
  auto s = service();
  if (!s) return std::nullopt;
  return s->displayInfoForDisplay(env_.displays, displayID);
}

std::vector<std::uint32_t> SessionCaptureManager::onlineInPlatformOrder() const {
  if (!env_.displays) return {};
  return env_.displays->onlineDisplayIDs();
}

// ------------------------------------------------------------------ moving a client

std::shared_ptr<HostCapturePort> SessionCaptureManager::takeClientSideCapture(HostClientID client) {
  auto node = clientSideCaptures_.extract(client);
  return node ? node.mapped() : nullptr;
}

void SessionCaptureManager::moveClient(HostClientID client, const std::shared_ptr<HostCapturePort>& target,
                                       const std::string& reason) {
  requireOn(main());
  auto s = service();
  if (!s || !target) return;
  auto pipelineIt = s->clients().find(client);
  if (pipelineIt == s->clients().end() || !pipelineIt->second) return;
  auto pipeline = pipelineIt->second;
  auto previous = s->capture(client);
  if (previous == target) return;

  if (target == s->pinnedCapture()) {
    clientSideCaptures_.erase(client);
  } else {
    clientSideCaptures_[client] = target;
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
  if (previous && previous != s->pinnedCapture() && pipelinesServedBy(*previous).empty()) {
    scheduleSurfaceStop(previous, "its last viewer moved to another display");
  }
  updateCaptureCursor(target, cursorCandidates(*target));
  if (previous) updateCaptureCursor(previous, cursorCandidates(*previous));
  updateAddedDisplayWatchers();
}

// ------------------------------------------------------------------ small helpers

std::string SessionCaptureManager::deviceName(const CaptureManagerContext& service, HostClientID client,
                                              const std::string& fallback) const {
  if (auto name = service.clientDisplayName(client); name && !name->empty()) {
    return *name;
  }
  return fallback;
}

std::optional<std::string> SessionCaptureManager::deviceKey(const CaptureManagerContext& service,
                                                            HostClientID client) const {
  return service.clientPhoneEndpointID(client);
}

}  // namespace tavrel

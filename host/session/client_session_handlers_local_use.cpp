// Giving the Mac back to the person who sits down at it: whether an arrival matters now, the
// give-back of Keep Mac Silent, the curtain, Fill the Screen, the added displays and the camera,
// the audio service's report that the mute was lost, and a reshaped Fill the Screen display's
// live stream size.
#include <mutex>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

constexpr std::string_view kFitGivenBackNotice =
    "Someone is using this computer, so it has its own screen back. Tap Fill the Screen to ask again.";

bool curtainHeld(const HostSessionService& service) {
  return service.curtainHostHeld.get() || !service.curtainRemoteHolders->empty();
}

// While devices are connected, using the Mac does not lift the curtain: its escape shortcut
// does. Where the desktop lets no program watch for that shortcut, using this computer is the
// way back instead, so that nobody is left before a dark screen.
bool curtainLiftsOnLocalUse(const HostSessionService& service) {
  return service.authorizedClients().empty() || (service.curtain->isShowing() && !service.isCurtainEscapeArmed());
}

}  // namespace

bool ClientSessionHandlers::cameraWantsLocalArrival() {
  auto s = session();
  if (!s) return false;
  HostSessionService& service = *s;
  if (!service.isCameraDemandActive.get() || service.cameraService->owner()) return false;
  if (service.isLocalCameraArmed.get() || service.isLocalCameraUnavailable.get()) return false;
  if (const auto stored = service.cameraService->isAllowed()) return *stored;
  return service.hostingHooks.cameraAuthorized && service.hostingHooks.cameraAuthorized() &&
         service.cameraService->virtualCameraDeviceID().has_value();
}

bool ClientSessionHandlers::wantsLocalArrival() {
  auto s = session();
  if (!s) return false;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (service.muteHolderName() && !service.isMuteAwaitingFirstPeer.get()) return true;
  if (curtainHeld(service) && !service.isCurtainAwaitingFirstPeer.get() && curtainLiftsOnLocalUse(service)) {
    return true;
  }
  const bool curtainShowing = service.curtain->isShowing();
  if (service.fitScreen->holdsDisplay() && !curtainShowing) return true;
  const auto& added = service.addedDisplays().displays;
  if (!curtainShowing && !added.empty()) {
    const bool recentDevice =
        !service.authorizedClients().empty() || service.captureManagement().hasRecentAuthorisedDevice();
    if (recentDevice && service.addedDisplays().isMainDisplayAdded()) return true;
    if (!recentDevice) {
      for (const auto& [key, display] : added) {
        if (!display.useAsDisplay) return true;
      }
    }
  }
  return cameraWantsLocalArrival();
}

void ClientSessionHandlers::updateLocalActivityWatch() {
  auto s = session();
  if (!s) return;
  HostLocalActivityMonitor& monitor = *s->localActivity;
  const bool watch =
      (wantsLocalArrival() || s->notificationForwarding->isEnabled()) && !s->localInputLock->isEngaged();
  if (watch && !monitor.hasTap()) {
    monitor.arm();
  } else if (!watch && monitor.hasTap()) {
    monitor.disarm();
  }
}

void ClientSessionHandlers::localActivity() {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  // 1. Keep Mac Silent is suspended; its holders stay, so it returns when a device connects.
  if (service.muteHolderName() && !service.isMuteAwaitingFirstPeer.get()) {
    TavrelLogSink::emit("TavrelMac:mute suspended — somebody is using this Mac");
    service.isMuteAwaitingFirstPeer.set(true);
    service.audio->setMuteHeld(false);
    service.muteNote.set(std::nullopt);
    broadcastHostMuteState(false, "");
  }
  // 2.-4.
  if (curtainLiftsOnLocalUse(service)) suspendCurtain(std::string(kGiveBackReason));
  giveBackFitScreenForLocalUse();
  service.captureManagement().giveDisplaysBackToLocalUser();
  // 5. The Mac's own camera takes over an app's virtual camera nobody feeds.
  if (cameraWantsLocalArrival()) {
    TavrelLogSink::emit("TavrelMac:camera falling back to this Mac's own — somebody is using it");
    service.isLocalCameraArmed.set(true);
    updateLocalCameraSource();
  }
  // 6.
  updateLocalActivityWatch();
  service.refreshLiveSessions();
}

void ClientSessionHandlers::suspendCurtain(const std::string& reason) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!curtainHeld(service) || service.isCurtainAwaitingFirstPeer.get()) return;
  TavrelLogSink::emit("TavrelMac:curtain suspended — %@", reason);
  service.isCurtainAwaitingFirstPeer.set(true);
  service.refreshCurtain();
  giveBackFitScreenForLocalUse();
  service.captureManagement().giveDisplaysBackToLocalUser();
}

void ClientSessionHandlers::giveBackFitScreenForLocalUse() {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  FitScreenSession& fit = *service.fitScreen;
  const bool fitted = fit.activeOwner().has_value();
  const bool parked = fit.parkedOwner().has_value();
  const auto lingering = fit.lingering();
  if (!fitted && !parked && !lingering) return;
  // The fitted display stays while the Mac is curtained.
  if (service.curtain->isShowing()) return;
  const std::string word = fitted   ? "fitted"
                           : parked ? "parked"
                           : lingering->atHome ? "kept at this Mac's shape"
                                               : "lingering";
  TavrelLogSink::emit("TavrelMac:fitscreen given back — somebody is using this Mac (%@)", word);
  std::optional<std::string> notice;
  if (!parked) {
    service.fitSuspendedByLocalUse.set(true);
    notice = std::string(kFitGivenBackNotice);
  }
  fit.end(std::string(kGiveBackReason), notice);
}

void ClientSessionHandlers::muteReleased(bool held, const std::string& reason) {
  if (held) return;
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  TavrelLogSink::emit("TavrelMac:mute released by the audio service — %@", reason);
  service.muteHostHeld.set(false);
  service.muteRemoteHolders.set(std::vector<HostSessionService::MuteHolder>{});
  service.muteNote.set(std::nullopt);
  broadcastHostMuteState(false, reason);
  updateLocalActivityWatch();
  service.refreshLiveSessions();
}

void ClientSessionHandlers::reshapeApplied(std::uint32_t displayID, const VirtualDisplayShape& shape) {
  auto s = session();
  if (!s) return;
  HostCaptureSurfacePort& surface = *s->surface;
  bool streaming = false;
  {
    std::lock_guard lock(surface.startLock);
    streaming = surface.isStreaming;
  }
  if (!streaming || surface.streamedDisplayID() != displayID) return;
  const double scale = shape.points.width > 0 ? shape.pixelWidth / shape.points.width : 2.0;
  surface.setLiveSize(shape.points, scale);
}

}  // namespace tavrel

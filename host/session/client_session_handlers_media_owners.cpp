// The session's side of the media services: owner changes of the microphone and the camera,
// refusals and failures told to the client concerned, camera demand and permission, and the
// Mac's own camera feeding the virtual camera when no client does. A granted request gets no
// state answer; audioState, micState and cameraState go out only with active false.
#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

void ClientSessionHandlers::audioFormat(HostClientID client, const AudioStreamFormat& format) {
  if (auto s = session()) s->send(msg::AudioFormat{format}, client);
}

void ClientSessionHandlers::audioFailed(HostClientID client, const std::string& reason) {
  auto s = session();
  if (!s) return;
  TavrelLogSink::emit("TavrelMac:client=%@ audio failed — %@", client.shortID(), reason);
  if (ClientSession* const session = s->findClientSession(client)) session->setAudioOn(false);
  s->send(msg::AudioState{false, reason}, client);
}

void ClientSessionHandlers::micOwnerChanged(std::optional<HostClientID> owner) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  HostMicDefaultInput& defaultInput = service.micDefaultInput();
  service.micSink->setOwner(owner);
  if (!owner) {
    service.micSink->stop();
    defaultInput.restoreSaved("release");
    return;
  }
  // Also when the owner asks again: the sink is armed afresh and its next format builds a new
  // decoder; the claim keeps the default input saved by the first one.
  service.micSink->arm();
  defaultInput.claim();
  service.micSink->resetStream();
}

void ClientSessionHandlers::micFailed(HostClientID client, const std::string& reason) {
  auto s = session();
  if (!s) return;
  TavrelLogSink::emit("TavrelMac:client=%@ mic refused — %@", client.shortID(), reason);
  s->send(msg::MicState{false, reason}, client);
}

void ClientSessionHandlers::micSinkFailed(const std::string& reason) {
  auto s = session();
  if (!s) return;
  const auto owner = s->micService->owner();
  if (!owner) return;
  s->send(msg::MicState{false, reason}, *owner);
  s->micService->clientLeft(*owner);
}

void ClientSessionHandlers::cameraOwnerChanged(std::optional<HostClientID> owner) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!owner) {
    service.cameraSink->setStatusMessage(std::string(HostCameraSink::kDefaultStatusMessage));
  } else {
    service.cameraSink->setStatusMessage("Waiting for " +
                                         service.cameraService->currentOwnerName().value_or("a device"));
    service.isLocalCameraArmed.set(false);
    service.send(msg::CameraDemand{service.isCameraDemandActive.get()}, *owner);
  }
  service.updateCameraSinkAtStart();
  updateLocalCameraSource();
  updateLocalActivityWatch();
  service.refreshLiveSessions();
}

void ClientSessionHandlers::cameraAllowedChanged(bool allowed) {
  auto s = session();
  if (!s) return;
  if (!allowed) {
    s->isLocalCameraArmed.set(false);
    s->isLocalCameraUnavailable.set(false);
    s->isCameraDemandActive.set(false);
  }
  s->updateCameraSinkAtStart();
  updateLocalCameraSource();
  updateLocalActivityWatch();
}

void ClientSessionHandlers::cameraFailed(HostClientID client, const std::string& reason) {
  auto s = session();
  if (!s) return;
  TavrelLogSink::emit("TavrelMac:client=%@ camera refused — %@", client.shortID(), reason);
  s->send(msg::CameraState{false, reason}, client);
}

void ClientSessionHandlers::cameraSinkFailed(const std::string& reason) {
  auto s = session();
  if (!s) return;
  const auto owner = s->cameraService->owner();
  if (!owner) return;
  s->send(msg::CameraState{false, reason}, *owner);
  s->cameraService->clientLeft(*owner);
}

void ClientSessionHandlers::cameraDemandChanged(bool wanted) {
  auto s = session();
  if (!s) return;
  s->isCameraDemandActive.set(wanted);
  if (!wanted) {
    s->isLocalCameraArmed.set(false);
    s->isLocalCameraUnavailable.set(false);
  }
  updateLocalCameraSource();
  updateLocalActivityWatch();
  if (const auto owner = s->cameraService->owner()) s->send(msg::CameraDemand{wanted}, *owner);
}

void ClientSessionHandlers::cameraNeedsKeyframe() {
  auto s = session();
  if (!s) return;
  if (const auto owner = s->cameraService->owner()) s->send(msg::CameraKeyframeRequest{}, *owner);
}

// On the camera's frame queue: every frame, so no hop.
void ClientSessionHandlers::localCameraFrame(const std::shared_ptr<const PixelBuffer>& frame) {
  if (auto s = session()) s->cameraSink->feedLocal(frame);
}

void ClientSessionHandlers::localCameraUnavailable(const std::string& reason) {
  auto s = session();
  if (!s) return;
  s->isLocalCameraArmed.set(false);
  s->isLocalCameraUnavailable.set(true);
  s->cameraSink->setStatusMessage(reason);
  updateLocalActivityWatch();
}

void ClientSessionHandlers::updateLocalCameraSource() {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  const auto stored = service.cameraService->isAllowed();
  const bool allowed = stored ? *stored
                              : (service.hostingHooks.cameraAuthorized && service.hostingHooks.cameraAuthorized() &&
                                 service.cameraService->virtualCameraDeviceID().has_value());
  const bool wanted = service.isLocalCameraArmed.get() && service.isCameraDemandActive.get() && allowed &&
                      !service.cameraService->owner();
  if (wanted) {
    if (!service.localCamera->isRunning()) service.localCamera->start();
  } else if (service.localCamera->isRunning()) {
    service.localCamera->stop();
  }
}

}  // namespace tavrel

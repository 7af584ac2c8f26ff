#include "host/session/host_session_snapshot.h"

#include "base/check.h"
#include "host/ports/capture_services.h"
#include "host/ports/media_services.h"
#include "host/ports/presence_services.h"
#include "host/ports/session_lan_transport.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

HostSessionSnapshot HostSessionService::snapshot() const {
  requireOn(*mainActor_);
  HostSessionSnapshot s;
  s.isRunning = isRunning.get();
  s.connectionState = connectionState.get();
  s.health = connectionHealth();
  s.statusHeadline = statusHeadline();
  s.status = statusSnapshot();
  s.authorized = authorizedSessions();
  for (const auto& live : s.authorized) s.mediaInUse[live.id] = mediaInUse(live.id);
  s.anyPeerAuthorized = !peerAuthorizedLookup().empty();

  // The store is made on first need; reading it makes it as any first read does.
  TrustedPhoneStore& phones = const_cast<HostSessionService*>(this)->trustedPhones();
  s.trustedPhones = phones.entries().get();
  // The windows never hold a device's push token or notification key.
  for (auto& entry : s.trustedPhones) {
    entry.pushToken.reset();
    entry.pushTokenIsProduction.reset();
    entry.notificationKey.reset();
  }
  s.hasRemoteDevice = phones.hasRemoteDevice().get();
  s.pairingEnrollmentActive = pairingEnrollmentActive.get();
  s.pairingPayload = pairingPayloadString.get();
  s.pairingArmedUntil = pairingArmedUntil.get();
  s.lastEnrolledPhoneName = lastEnrolledPhoneName.get();
  s.pendingNearbyPairing = pendingNearbyPairing.get();
  s.p2pTransportFailed = p2pTransportFailed.get();

  s.customHostDisplayName = customHostDisplayName.get();
  s.localName = lanNetwork ? lanNetwork->localMacName() : std::string(SessionLANTransport::kFallbackName);
  s.hostMacKindOverride = hostMacKindOverride.get();
  s.captureDisplayChoices = captureDisplayChoices();
  s.arrangeableDisplays = arrangeableDisplays.get();
  s.canArrangeDisplays = canArrangeDisplays();

  s.isCurtainEnabled = isCurtainEnabled.get();
  s.isCurtainAwaitingFirstPeer = isCurtainAwaitingFirstPeer.get();
  s.lockLocalInputUnderCurtain = lockLocalInputUnderCurtain_.get();
  s.curtainHidesDeviceNames = curtainHidesDeviceNames_.get();
  s.hostMuted = muteHolderName().has_value();
  s.isMuteAwaitingFirstPeer = isMuteAwaitingFirstPeer.get();
  s.muteNote = muteNote.get();
  s.keepActive = keepActive_.get();
  s.keepActiveOfferVisible = keepActiveOfferVisible.get();
  s.notifyOnConnect = notifyOnConnect_.get();
  s.notificationAuthorization = notificationAuthorization.get();
  if (notificationForwarding) {
    s.notificationsReadable = notificationForwarding->openDatabase();
    s.forwardingEnabled = notificationForwarding->isEnabled();
    s.forwardingHasRoute = notificationForwarding->pushRoutes && !notificationForwarding->pushRoutes().empty();
  }
  s.focusParkEnabled = notificationFocusPark && notificationFocusPark->isEnabled();
  s.isOverlayEnabled = isOverlayEnabled.get();

  if (permissions) {
    s.hasScreenRecording = permissions->hasScreenRecording();
    s.hasAccessibility = permissions->hasAccessibility();
    s.screenRecordingRefusedByCapture = permissions->screenRecordingRefusedByCapture();
  }
  s.localNetworkSeenWorking = localNetworkSeenWorking.get();
  s.canCaptureSound = audio && audio->canCapture();
  if (micService) {
    s.micAllowed = micService->isAllowed();
    s.micDevicePresent = micService->devicePresent();
  }
  if (cameraService) {
    s.cameraStored = cameraService->isAllowed();
    s.cameraAccessAuthorized = cameraService->accessAuthorized();
    s.cameraDeviceFound = cameraService->virtualCameraDeviceID().has_value();
  }

  s.p2pEndpointShort = p2pEndpointShort.get();
  s.p2pTicket = p2pTicket.get();
  s.p2pHolepunchTally = p2pHolepunchTally.get();
  s.p2pLastSessionSummary = p2pLastSessionSummary.get();
  for (const auto& [id, client] : clientSessions_) {
    if (client && client->p2pPathKind()) s.remotePathKinds[id] = *client->p2pPathKind();
  }
  s.sckCallbackFPS = sckCallbackFPS.get();
  s.captureFPS = captureFPS.get();
  s.cropFPS = cropFPS.get();
  s.networkFPS = networkFPS.get();
  s.lastCropMs = lastCropMs.get();
  s.lastEncodeMs = lastEncodeMs.get();
  s.videoBitrateKbps = videoBitrateKbps.get();
  return s;
}

TrackedObservation HostSessionService::observeSnapshot(std::function<void()> changed) const {
  auto held = std::make_shared<std::vector<TrackedObservation>>();
  const auto watch = [&](const auto& tracked) { held->push_back(tracked.observe(changed)); };
  watch(connectionState);
  watch(statusDetail);
  watch(isRunning);
  watch(liveSessions);
  watch(notificationAuthorization);
  watch(sckCallbackFPS);
  watch(captureFPS);
  watch(cropFPS);
  watch(networkFPS);
  watch(lastCropMs);
  watch(lastEncodeMs);
  watch(videoBitrateKbps);
  watch(mediaPathProblem);
  watch(localNetworkSeenWorking);
  watch(lanTransportState);
  watch(p2pTransportState);
  watch(lockLocalInputUnderCurtain_);
  watch(curtainHidesDeviceNames_);
  watch(keepActive_);
  watch(notifyOnConnect_);
  watch(keepActiveOfferVisible);
  watch(customHostDisplayName);
  watch(hostMacKindOverride);
  watch(p2pTicket);
  watch(p2pPathHint);
  watch(p2pTransportFailed);
  watch(p2pRelayReach);
  watch(p2pEndpointShort);
  watch(p2pLastSessionSummary);
  watch(p2pHolepunchTally);
  watch(pairingPayloadString);
  watch(pairingEnrollmentActive);
  watch(pairingArmedUntil);
  watch(lastEnrolledPhoneName);
  watch(pendingNearbyPairing);
  watch(isOverlayEnabled);
  watch(isCurtainEnabled);
  watch(isCurtainAwaitingFirstPeer);
  watch(muteHostHeld);
  watch(muteRemoteHolders);
  watch(isMuteAwaitingFirstPeer);
  watch(muteNote);
  watch(clients);
  watch(availableCaptureDisplays);
  watch(activeCaptureDisplayName);
  watch(arrangeableDisplays);
  TrustedPhoneStore& phones = const_cast<HostSessionService*>(this)->trustedPhones();
  watch(phones.entries());
  watch(phones.hasRemoteDevice());
  return TrackedObservation([held] { held->clear(); });
}

void HostSessionService::dismissKeepActiveOffer() {
  requireOn(*mainActor_);
  keepActiveOfferVisible.set(false);
}

void HostSessionService::forgetLastEnrolledPhone() {
  requireOn(*mainActor_);
  lastEnrolledPhoneName.set(std::nullopt);
}

void HostSessionService::refreshPermissions() {
  requireOn(*mainActor_);
  if (permissions) permissions->refresh();
}

void HostSessionService::setMicAllowed(bool allowed) {
  requireOn(*mainActor_);
  if (micService) micService->setAllowed(allowed);
}

void HostSessionService::setCameraAllowed(bool allowed) {
  requireOn(*mainActor_);
  if (cameraService) cameraService->setAllowed(allowed);
}

void HostSessionService::setNotificationFocusPark(bool enabled) {
  requireOn(*mainActor_);
  if (notificationFocusPark && notificationForwarding && notificationForwarding->isEnabled()) {
    notificationFocusPark->setEnabled(enabled, true);
  }
}

}  // namespace tavrel

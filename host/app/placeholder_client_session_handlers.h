#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/session/neighbours/client_session_handlers.h"

namespace tavrel {

class HostSessionService;

// Stands in for the client session layer until it joins the host program: the pairing and
// host-setting requests go to the session service, which serves them; every other event is
// logged (client requests) or ignored (the transports' and services' reports).
class PlaceholderClientSessionHandlers final : public neighbour::ClientSessionHandlers {
 public:
  // Set once, after the session service is made.
  void bind(std::weak_ptr<HostSessionService> service) { service_ = std::move(service); }

  void controlReady(HostClientID) override {}
  void udpVideoRouteReady(HostClientID) override {}
  void mediaPathBlocked(HostClientID, const std::optional<std::string>&) override {}
  void micBundle(HostClientID, const AudioBundle&) override {}
  void cameraFrame(HostClientID, const VideoFrameData&) override {}
  void fileLaneClosed(HostClientID, const std::vector<Uuid>&, const std::string&) override {}
  void armAuthorizationDeadline(HostClientID) override {}
  void cameraReorderGap(HostClientID) override {}
  void linkStats(HostClientID, const LinkStats&) override {}
  void keyframeResolved(HostClientID, double, bool) override {}

  void wireSurfaceCallbacks() override {}
  void clipboardOutbound(const std::string&) override {}
  void pasteboardWritten() override {}
  Task<std::optional<FileSendStream>> openFileStream(HostClientID, Uuid) override;

  void reshapeApplied(std::uint32_t, const neighbour::VirtualDisplayShape&) override {}
  void fitScreenDisplaced(HostClientID, const std::string&) override {}
  void fitScreenEnded(HostClientID, std::optional<std::uint32_t>, std::optional<std::string>,
                      std::uint32_t) override {}
  void fitScreenLingerBegan() override {}
  void headlessDisplayLost() override {}
  void refreshSpareDisplayRows() override {}
  void broadcastTextFocus(bool) override {}
  void updateTextFocusWatching() override {}
  void displayParametersChanged() override;
  void willSleep() override {}
  void didWake() override {}
  void displaysAsleep(bool) override {}

  void audioFormat(HostClientID, const AudioStreamFormat&) override {}
  void audioFailed(HostClientID, const std::string&) override {}
  void muteReleased(bool, const std::string&) override {}
  void micOwnerChanged(std::optional<HostClientID>) override {}
  void micFailed(HostClientID, const std::string&) override {}
  void micSinkFailed(const std::string&) override {}
  void cameraOwnerChanged(std::optional<HostClientID>) override {}
  void cameraAllowedChanged(bool) override {}
  void cameraFailed(HostClientID, const std::string&) override {}
  void cameraSinkFailed(const std::string&) override {}
  void cameraDemandChanged(bool) override {}
  void cameraNeedsKeyframe() override {}
  void localCameraFrame(const std::shared_ptr<const PixelBuffer>&) override {}
  void localCameraUnavailable(const std::string&) override {}

  bool wantsLocalArrival() override { return false; }
  void localActivity() override {}
  std::vector<neighbour::HostPushRoute> pushRoutes() override { return {}; }
  void forwardingEnabledChanged() override {}
  void forwardNotification(const neighbour::HostNotification&, const std::vector<neighbour::HostPushRoute>&) override {}

  neighbour::CurtainOverlayService::Caption curtainDeviceNames() override { return {}; }
  void suspendCurtain(const std::string&) override {}
  void broadcastHostMuteState(bool, const std::string&) override {}
  std::optional<std::string> muteNoteText(const std::string&, bool) override { return std::nullopt; }
  void sampleStatistics() override {}
  void refreshCrossableDisplays() override {}
  void refreshOverlay() override {}
  void moveClient(HostClientID, std::shared_ptr<neighbour::HostCapture>, const std::string&) override {}

  void refreshPairingPayload() override;

  void handleClientCaps(const ClientCapabilities&, HostClientID client) override;
  void handleLANSessionAck(HostClientID client) override;
  void handlePairingHello(const msg::PairingHello& hello, HostClientID client) override;
  void handlePairingConfirm(HostClientID client) override;
  void setHostIdentity(const msg::SetHostIdentity& identity, HostClientID client) override;
  void receiveClipboardText(const std::string&, HostClientID client) override;
  bool isUsedAsDisplay(HostClientID) override { return false; }
  std::string holderKey(HostClientID client) override;
  void setCurtain(bool enabled, const std::string& holderKey) override;
  void setAudio(bool, HostClientID client) override;
  void setMicOrCamera(bool, HostClientID client, MediaDevice device) override;
  void setHostMute(bool enabled, const std::string& holderKey, const std::string& name) override;
  void handleFitScreenRequest(const msg::FitScreenRequest&, HostClientID client) override;
  void handleDisplayRequest(const TavrelMessage& message, HostClientID client) override;
  void handleDeskRequest(const TavrelMessage& message, HostClientID client) override;
  void sendSelectedFiles(HostClientID client) override;
  void sendDiagnosticsLog(HostClientID client) override;
  void grantFileLane(HostClientID client) override;
  void sendInstalledApps(HostClientID client) override;
  void setLinkProbe(bool, HostClientID) override {}
  void followActivatedApp(const std::string&, HostClientID, double) override {}
  void refreshCursorWatch() override {}
  void setPushToken(const std::string&, bool, const std::string&) override {}
  std::optional<Bytes> notificationKey(const std::string&) override { return std::nullopt; }

  void clientRemoved(HostClientID client) override;
  void postConnectNotification() override {}

 private:
  std::weak_ptr<HostSessionService> service_;
};

}  // namespace tavrel

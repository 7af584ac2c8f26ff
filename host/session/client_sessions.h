#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models/client_capabilities.h"
#include "core/models/host_features.h"
#include "host/session/host_client_id.h"
#include "host/session/neighbours/client_session_handlers.h"

namespace tavrel {

class HostSessionService;

// One client's life as the session service sees it, from its transport's report to its
// removal: the LAN session handshake, admission and enrolment, the authorisation deadline,
// the client-ready step with its state burst, the media path reports and the removal
// follow-ups. The session service routes its events here (it is the service's
// ClientSessionHandlers) and is reached back through a weak reference set by attach().
//
// Main actor only, like the service whose tables it reads and writes. With the service gone
// every step does nothing.
class ClientSessions final : public neighbour::ClientSessionHandlers,
                             public std::enable_shared_from_this<ClientSessions> {
 public:
  // A LAN client that does not answer a host step of the handshake within this is dropped.
  static constexpr double kLANHandshakeTimeoutSeconds = 10.0;
  // A peer-to-peer client not admitted this long after its transport reported it is dropped.
  static constexpr double kAuthorizationDeadlineSeconds = 30.0;
  // Wrong enrol secrets one pairing window takes before it closes: the secret is short-lived
  // but must not be open to guessing.
  static constexpr int kMaxFailedEnrollAttempts = 5;
  static constexpr std::size_t kEphemeralKeyLength = 32;

  static std::shared_ptr<ClientSessions> make() { return std::make_shared<ClientSessions>(); }

  void attach(const std::weak_ptr<HostSessionService>& session) override { session_ = session; }

  // --- LAN session handshake (client_sessions_handshake.cpp)
  void sendLANHello(HostClientID client);
  // The device's proofs inside its clientCaps; false after refusing the client.
  bool checkLANProofs(const ClientCapabilities& caps, HostClientID client);
  void acceptLANSession(HostClientID client);
  void armLANHandshakeTimeout(HostClientID client);
  void lanHandshakeTimedOut(HostClientID client);
  void warmStartCaptureWhileArming(HostClientID client);
  void releaseFitRequestAfterArming(HostClientID client);

  // --- Admission and the authorisation deadline (client_sessions_admission.cpp)
  void dropUnauthorizedClient(HostClientID client, double after);

  // --- Client-ready step and media path (client_sessions_ready.cpp)
  void clientReady(HostClientID client);
  void mediaPathChanged(HostClientID client, const std::optional<std::string>& problem);
  std::optional<std::string> muteNoteText(const std::string& holder, bool muted) override;

  // --- ClientSessionHandlers
  void controlReady(HostClientID client) override { sendLANHello(client); }
  void udpVideoRouteReady(HostClientID client) override;
  void mediaPathBlocked(HostClientID client, const std::optional<std::string>& problem) override;
  void micBundle(HostClientID client, const AudioBundle& bundle) override;
  void cameraFrame(HostClientID client, const VideoFrameData& frame) override;
  void fileLaneClosed(HostClientID client, const std::vector<Uuid>& transfers, const std::string& reason) override;
  void armAuthorizationDeadline(HostClientID client) override;
  void cameraReorderGap(HostClientID client) override;
  void linkStats(HostClientID, const LinkStats&) override {}
  void keyframeResolved(HostClientID, double, bool) override {}

  void wireSurfaceCallbacks() override;
  void clipboardOutbound(const std::string&) override {}
  void pasteboardWritten() override {}
  Task<std::optional<FileSendStream>> openFileStream(HostClientID client, Uuid transferID) override;

  void reshapeApplied(std::uint32_t, const neighbour::VirtualDisplayShape&) override {}
  void fitScreenDisplaced(HostClientID, const std::string&) override {}
  void fitScreenEnded(HostClientID, std::optional<std::uint32_t>, std::optional<std::string>,
                      std::uint32_t) override {}
  void fitScreenLingerBegan() override {}
  void headlessDisplayLost() override {}
  void refreshSpareDisplayRows() override {}
  void broadcastTextFocus(bool focused) override;
  void updateTextFocusWatching() override;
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
  void broadcastHostMuteState(bool muted, const std::string& reason) override;
  void sampleStatistics() override {}
  void refreshCrossableDisplays() override;
  void refreshOverlay() override {}
  void moveClient(HostClientID, std::shared_ptr<neighbour::HostCapture>, const std::string&) override {}

  void refreshPairingPayload() override {}

  void handleClientCaps(const ClientCapabilities& caps, HostClientID client) override;
  void handleLANSessionAck(HostClientID client, bool sealed) override;
  void handlePairingHello(const msg::PairingHello& hello, HostClientID client) override;
  void handlePairingConfirm(HostClientID client) override;
  void setHostIdentity(const msg::SetHostIdentity& identity, HostClientID client) override;
  void receiveClipboardText(const std::string&, HostClientID client) override { notServed(client, "clipboard text"); }
  bool isUsedAsDisplay(HostClientID) override { return false; }
  std::string holderKey(HostClientID client) override;
  void setCurtain(bool enabled, const std::string& holderKey) override;
  void setAudio(bool, HostClientID client) override { notServed(client, "Mac sound"); }
  void setMicOrCamera(bool, HostClientID client, MediaDevice device) override {
    notServed(client, device == MediaDevice::microphone ? "microphone" : "camera");
  }
  void setHostMute(bool enabled, const std::string& holderKey, const std::string& name) override;
  void handleFitScreenRequest(const msg::FitScreenRequest&, HostClientID client) override {
    notServed(client, "Fill the Screen");
  }
  void handleDisplayRequest(const TavrelMessage& message, HostClientID client) override {
    notServed(client, std::string(message.typeName()));
  }
  void handleDeskRequest(const TavrelMessage& message, HostClientID client) override {
    notServed(client, std::string(message.typeName()));
  }
  void sendSelectedFiles(HostClientID client) override { notServed(client, "file send"); }
  void sendDiagnosticsLog(HostClientID client) override { notServed(client, "diagnostics log"); }
  void grantFileLane(HostClientID client) override { notServed(client, "file lane"); }
  void sendInstalledApps(HostClientID client) override { notServed(client, "installed apps"); }
  void setLinkProbe(bool, HostClientID) override {}
  void followActivatedApp(const std::string&, HostClientID, double) override {}
  void refreshCursorWatch() override {}
  void setPushToken(const std::string& token, bool isProduction, const std::string& endpointID) override;
  std::optional<Bytes> notificationKey(const std::string& endpointID) override;

  void clientRemoved(HostClientID client) override;
  void postConnectNotification() override {}

  // Wrong enrol secrets taken in the current pairing window.
  int failedEnrollAttempts() const { return failedEnrollAttempts_; }

 private:
  std::shared_ptr<HostSessionService> session() const { return session_.lock(); }
  // A request of a part of the host that is not built yet: logged, not answered.
  static void notServed(HostClientID client, const std::string& what);
  // Sets the status line (when given) and ends the client.
  static void refuse(HostSessionService& service, HostClientID client, const std::optional<std::string>& status,
                     const std::string& reason);
  // The machine's fingerprint: the host's hook when set, else this machine's.
  static std::optional<std::string> machineFingerprint(const HostSessionService& service);
  bool isLAN(const HostSessionService& service, HostClientID client) const;
  void authorize(HostSessionService& service, HostClientID client);
  void replaceOlderDials(HostSessionService& service, HostClientID client, const std::string& identity);
  bool enrollSecretMatches(HostSessionService& service, const std::optional<std::string>& offered);
  void restoreDisplayOnReturn(HostSessionService& service, HostClientID client);
  void fitScreenFromCaps(HostSessionService& service, HostClientID client);
  void sendMacDisplays(HostSessionService& service, HostClientID client);

  std::weak_ptr<HostSessionService> session_;
  // The secret the failed attempts were counted against: a new window starts a new count.
  std::optional<std::string> enrollAttemptsSecret_;
  int failedEnrollAttempts_ = 0;
};

}  // namespace tavrel

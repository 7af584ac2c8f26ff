#pragma once

// The client session layer's handlers that the session service installs as its transports'
// and services' callbacks. The session core routes each event here; the client session layer
// implements what happens (admission, handshakes, media ownership, budgets ...).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/task.h"
#include "base/uuid.h"
#include "core/models/audio_stream_types.h"
#include "core/media/video_rate_controller.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/file_send_stream.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"
#include "host/ports/capture_services.h"
#include "host/ports/desktop_services.h"
#include "host/ports/display_services.h"
#include "host/ports/presence_services.h"

namespace tavrel {
class PixelBuffer;
class HostSessionService;

class ClientSessionHandlersPort {
 public:
  virtual ~ClientSessionHandlersPort() = default;

  // Called once by the session service it serves, on the main actor, before the service wires
  // its transports and services.
  virtual void attach(const std::weak_ptr<HostSessionService>& /*session*/) {}

  // --- Transports (main actor).
  // The LAN greeting went out with `nonce` (signed on the transport's queue): the handshake
  // of the client starts, with its time limit.
  virtual void lanGreeted(HostClientID client, const Bytes& nonce) = 0;
  virtual void udpVideoRouteReady(HostClientID client) = 0;
  virtual void mediaPathBlocked(HostClientID client, const std::optional<std::string>& problem) = 0;
  virtual void micBundle(HostClientID client, const AudioBundle& bundle) = 0;
  virtual void cameraFrame(HostClientID client, const VideoFrameData& frame) = 0;
  virtual void fileLaneClosed(HostClientID client, const std::vector<Uuid>& transfers, const std::string& reason) = 0;
  virtual void armAuthorizationDeadline(HostClientID client) = 0;
  virtual void cameraReorderGap(HostClientID client) = 0;
  virtual void linkStats(HostClientID client, const LinkStats& stats) = 0;
  virtual void keyframeResolved(HostClientID client, double presentationTime, bool delivered) = 0;

  // --- Capture surface and clipboard.
  virtual void wireSurfaceCallbacks() = 0;
  virtual void clipboardOutbound(const std::string& text) = 0;
  virtual void pasteboardWritten() = 0;
  virtual Task<std::optional<FileSendStream>> openFileStream(HostClientID client, Uuid transferID) = 0;

  // --- Displays.
  virtual void reshapeApplied(std::uint32_t displayID, const VirtualDisplayShape& shape) = 0;
  virtual void fitScreenDisplaced(HostClientID client, const std::string& byDevice) = 0;
  virtual void fitScreenEnded(HostClientID client, std::optional<std::uint32_t> displayID,
                              std::optional<std::string> reason, std::uint32_t fitDisplayID) = 0;
  virtual void fitScreenLingerBegan() = 0;
  virtual void headlessDisplayLost() = 0;
  virtual void refreshSpareDisplayRows() = 0;
  virtual void broadcastTextFocus(bool focused) = 0;
  virtual void updateTextFocusWatching() = 0;
  virtual void displayParametersChanged() = 0;
  virtual void willSleep() = 0;
  virtual void didWake() = 0;
  virtual void displaysAsleep(bool asleep) = 0;

  // --- Sound, microphone and camera.
  virtual void audioFormat(HostClientID client, const AudioStreamFormat& format) = 0;
  virtual void audioFailed(HostClientID client, const std::string& text) = 0;
  virtual void muteReleased(bool muted, const std::string& reason) = 0;
  virtual void micOwnerChanged(std::optional<HostClientID> owner) = 0;
  virtual void micFailed(HostClientID client, const std::string& text) = 0;
  virtual void micSinkFailed(const std::string& text) = 0;
  virtual void cameraOwnerChanged(std::optional<HostClientID> owner) = 0;
  virtual void cameraAllowedChanged(bool allowed) = 0;
  virtual void cameraFailed(HostClientID client, const std::string& text) = 0;
  virtual void cameraSinkFailed(const std::string& text) = 0;
  virtual void cameraDemandChanged(bool demand) = 0;
  virtual void cameraNeedsKeyframe() = 0;
  // On the camera's sample queue.
  virtual void localCameraFrame(const std::shared_ptr<const PixelBuffer>& frame) = 0;
  virtual void localCameraUnavailable(const std::string& text) = 0;

  // --- Local activity and notifications.
  virtual bool wantsLocalArrival() = 0;
  // Arms or disarms the watch for somebody at this computer as wantsLocalArrival now says.
  virtual void updateLocalActivityWatch() {}
  virtual void localActivity() = 0;
  virtual std::vector<HostPushRoute> pushRoutes() = 0;
  virtual void forwardingEnabledChanged() = 0;
  virtual void forwardNotification(const HostNotification& note, const std::vector<HostPushRoute>& routes) = 0;

  // --- Curtain, mute, statistics and displays the core asks for.
  virtual CurtainOverlayService::Caption curtainDeviceNames() = 0;
  virtual void suspendCurtain(const std::string& reason) = 0;
  // A key-down seen by a curtain escape monitor, on the thread that delivers it: true when it is
  // the escape chord, whose suspension of the curtain then follows on the main actor.
  virtual bool curtainEscapeKeyDown(std::uint32_t modifiers, std::string_view charactersIgnoringModifiers) = 0;
  virtual void broadcastHostMuteState(bool muted, const std::string& reason) = 0;
  virtual std::optional<std::string> muteNoteText(const std::string& holder, bool muted) = 0;
  virtual void sampleStatistics() = 0;
  virtual void refreshCrossableDisplays() = 0;
  virtual void refreshOverlay() = 0;
  virtual void moveClient(HostClientID client, std::shared_ptr<HostCapturePort> capture, const std::string& reason) = 0;

  // --- Pairing.
  virtual void refreshPairingPayload() = 0;

  // --- Requests the central handler hands on once its guards passed (main actor).
  enum class MediaDevice { microphone, camera };
  virtual void handleClientCaps(const ClientCapabilities& caps, HostClientID client) = 0;
  // `sealed`: the acknowledgement was opened with the client's LAN session keys.
  virtual void handleLANSessionAck(HostClientID client, bool sealed) = 0;
  virtual void handlePairingHello(const msg::PairingHello& hello, HostClientID client) = 0;
  virtual void handlePairingConfirm(HostClientID client) = 0;
  virtual void setHostIdentity(const msg::SetHostIdentity& identity, HostClientID client) = 0;
  virtual void receiveClipboardText(const std::string& text, HostClientID client) = 0;
  virtual bool isUsedAsDisplay(HostClientID client) = 0;
  virtual std::string holderKey(HostClientID client) = 0;
  virtual void setCurtain(bool enabled, const std::string& holderKey) = 0;
  virtual void setAudio(bool enabled, HostClientID client) = 0;
  virtual void setMicOrCamera(bool enabled, HostClientID client, MediaDevice device) = 0;
  virtual void setHostMute(bool enabled, const std::string& holderKey, const std::string& name) = 0;
  virtual void handleFitScreenRequest(const msg::FitScreenRequest& request, HostClientID client) = 0;
  virtual void handleDisplayRequest(const TavrelMessage& message, HostClientID client) = 0;
  virtual void handleDeskRequest(const TavrelMessage& message, HostClientID client) = 0;
  virtual void sendSelectedFiles(HostClientID client) = 0;
  virtual void sendDiagnosticsLog(HostClientID client) = 0;
  virtual void grantFileLane(HostClientID client) = 0;
  virtual void sendInstalledApps(HostClientID client) = 0;
  virtual void setLinkProbe(bool enabled, HostClientID client) = 0;
  virtual void followActivatedApp(const std::string& bundleID, HostClientID client, double after) = 0;
  virtual void refreshCursorWatch() = 0;
  // The trusted-phone store's push token and notification key of a phone.
  virtual void setPushToken(const std::string& token, bool isProduction, const std::string& endpointID) = 0;
  virtual std::optional<Bytes> notificationKey(const std::string& endpointID) = 0;

  // --- Per-client life.
  virtual void clientRemoved(HostClientID client) = 0;
  virtual void postConnectNotification() = 0;
};

}  // namespace tavrel

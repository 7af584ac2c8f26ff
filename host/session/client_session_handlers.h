#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timer.h"
#include "core/models/client_capabilities.h"
#include "core/models/host_features.h"
#include "core/protocol/file_send_acknowledgements.h"
#include "core/protocol/notification_seal.h"
#include "host/ports/host_client_id.h"
#include "host/ports/client_session_handlers_port.h"

namespace tavrel {

class HostSessionService;

// The steps of a client's life as the session service sees it, for every client, from its
// transport's report to its removal: the LAN session handshake, admission and enrolment, the
// authorisation deadline, the client-ready step with its state burst, the client's requests,
// the media path reports and the removal follow-ups. What each client holds lives in its
// ClientSession; the session service routes its events here (this is the service's
// ClientSessionHandlersPort) and is reached back through a weak reference set by attach().
//
// Main actor only, like the service and the client objects it reads and writes. With the
// service gone every step does nothing.
class ClientSessionHandlers final : public ClientSessionHandlersPort,
                                    public std::enable_shared_from_this<ClientSessionHandlers> {
 public:
  // A LAN client that does not answer a host step of the handshake within this is dropped.
  static constexpr double kLANHandshakeTimeoutSeconds = 10.0;
  // A peer-to-peer client not admitted this long after its transport reported it is dropped.
  static constexpr double kAuthorizationDeadlineSeconds = 30.0;
  // Wrong enrol secrets one pairing window takes before it closes: the secret is short-lived
  // but must not be open to guessing.
  static constexpr int kMaxFailedEnrollAttempts = 5;
  static constexpr std::size_t kEphemeralKeyLength = 32;

  static std::shared_ptr<ClientSessionHandlers> make() { return std::make_shared<ClientSessionHandlers>(); }

  void attach(const std::weak_ptr<HostSessionService>& session) override { session_ = session; }

  // This computer's fingerprint as the handshake sends it (the hosting hooks may stand in).
  // Any thread.
  static std::optional<std::string> machineFingerprint(const HostSessionService& service);

  // --- LAN session handshake (client_session_handlers_handshake.cpp)
  // The device's proofs inside its clientCaps; false after refusing the client.
  bool checkLANProofs(const ClientCapabilities& caps, HostClientID client);
  void acceptLANSession(HostClientID client);
  void armLANHandshakeTimeout(HostClientID client);
  void lanHandshakeTimedOut(HostClientID client);
  void warmStartCaptureWhileArming(HostClientID client);
  void releaseFitRequestAfterArming(HostClientID client);

  // --- Admission and the authorisation deadline (client_session_handlers_admission.cpp)
  void dropUnauthorizedClient(HostClientID client, double after);

  // --- Client-ready step and media path (client_session_handlers_ready.cpp)
  void clientReady(HostClientID client);
  void mediaPathChanged(HostClientID client, const std::optional<std::string>& problem);
  std::optional<std::string> muteNoteText(const std::string& holder, bool muted) override;

  // --- ClientSessionHandlersPort
  void lanGreeted(HostClientID client, const Bytes& nonce) override;
  void udpVideoRouteReady(HostClientID client) override;
  void mediaPathBlocked(HostClientID client, const std::optional<std::string>& problem) override;
  void micBundle(HostClientID client, const AudioBundle& bundle) override;
  void cameraFrame(HostClientID client, const VideoFrameData& frame) override;
  void fileLaneClosed(HostClientID client, const std::vector<Uuid>& transfers, const std::string& reason) override;
  void armAuthorizationDeadline(HostClientID client) override;
  void cameraReorderGap(HostClientID client) override;
  void linkStats(HostClientID client, const LinkStats& stats) override;
  void keyframeResolved(HostClientID, double, bool) override {}

  void wireSurfaceCallbacks() override;
  void pasteboardWritten() override {}
  Task<std::optional<FileSendStream>> openFileStream(HostClientID client, Uuid transferID) override;

  void fitScreenDisplaced(HostClientID client, const std::string& byDevice) override;
  void fitScreenEnded(HostClientID owner, std::optional<std::uint32_t> previousPin, std::optional<std::string> reason,
                      std::uint32_t endedDisplay) override;
  // A lingering display goes back to the person at this computer once they use it.
  void fitScreenLingerBegan() override { updateLocalActivityWatch(); }
  void headlessDisplayLost() override {}
  void refreshSpareDisplayRows() override;
  void broadcastTextFocus(bool focused) override;
  void updateTextFocusWatching() override;
  void displayParametersChanged() override;
  void willSleep() override {}
  void didWake() override {}
  void displaysAsleep(bool) override {}


  std::vector<HostPushRoute> pushRoutes() override;
  // Forwarding switched on or off: the activity watch and the focus park follow, and every
  // authorised client learns whether the host forwards notifications now.
  void forwardingEnabledChanged() override;
  void forwardNotification(const HostNotification& notification,
                           const std::vector<HostPushRoute>& routes) override;

  CurtainOverlayService::Caption curtainDeviceNames() override;
  void broadcastHostMuteState(bool muted, const std::string& reason) override;
  // The 0.25 s statistics tick (client_session_handlers_stats.cpp).
  void sampleStatistics() override;
  void refreshCrossableDisplays() override;
  void refreshOverlay() override {}

  void refreshPairingPayload() override {}

  void handleClientCaps(const ClientCapabilities& caps, HostClientID client) override;
  void handleLANSessionAck(HostClientID client, bool sealed) override;
  void handlePairingHello(const msg::PairingHello& hello, HostClientID client) override;
  void handlePairingConfirm(HostClientID client) override;
  void setHostIdentity(const msg::SetHostIdentity& identity, HostClientID client) override;
  std::string holderKey(HostClientID client) override;
  void setCurtain(bool enabled, const std::string& holderKey) override;
  void setHostMute(bool enabled, const std::string& holderKey, const std::string& name) override;
  void sendSelectedFiles(HostClientID client) override;
  void sendDiagnosticsLog(HostClientID client) override;
  void sendInstalledApps(HostClientID client) override;
  void setLinkProbe(bool enabled, HostClientID client) override;
  void setPushToken(const std::string& token, bool isProduction, const std::string& endpointID) override;
  std::optional<Bytes> notificationKey(const std::string& endpointID) override;

  // --- Client requests, media owners, the local give-back and the clipboard
  // (client_session_handlers_displays.cpp, client_session_handlers_fill_screen.cpp,
  // client_session_handlers_requests.cpp, client_session_handlers_media_owners.cpp,
  // client_session_handlers_local_use.cpp, client_session_handlers_clipboard.cpp) Added displays: each side from 1 pt
  // at scale 1 to 3, and the pixels it makes at most kMaxDisplaySide per side and kMaxDisplayPixels in all.
  static constexpr std::uint32_t kMaxDisplaySide = 8192;
  static constexpr std::uint64_t kMaxDisplayPixels = 35'651'584;  // 8192 × 4352
  static constexpr std::uint32_t kMinFitScreenSide = 320;
  static constexpr std::string_view kDisplaySizeRefused = "This computer can’t make a display that size.";
  static constexpr std::string_view kUnknownDevice = "This device isn’t known to this computer yet.";
  static constexpr std::string_view kGiveBackReason = "somebody is using this Mac";
  // Rounded points and even pixels of an added display; none when the size is refused.
  static std::optional<VirtualDisplayShape> addedDisplayShape(double pointsWidth, double pointsHeight,
                                                                          int scale);
  // The shape of a reshape (at scale 2); none when it is ignored.
  static std::optional<VirtualDisplayShape> reshapedDisplayShape(double pointsWidth, double pointsHeight);
  static bool isFitScreenSizeAllowed(std::uint32_t pixelWidth, std::uint32_t pixelHeight);
  void handleDisplayRequest(const TavrelMessage& message, HostClientID client) override;
  void handleDeskRequest(const TavrelMessage& message, HostClientID client) override;
  bool isUsedAsDisplay(HostClientID client) override;
  void moveClient(HostClientID client, std::shared_ptr<HostCapturePort> target, const std::string& reason) override;
  void handleFitScreenRequest(const msg::FitScreenRequest& request, HostClientID client) override;
  void receiveClipboardText(const std::string& text, HostClientID client) override;
  void grantFileLane(HostClientID client) override;
  void setMicOrCamera(bool enabled, HostClientID client, MediaDevice device) override;
  void setAudio(bool enabled, HostClientID client) override;
  void followActivatedApp(const std::string& bundleID, HostClientID client, double after) override;
  void refreshCursorWatch() override;
  void audioFormat(HostClientID client, const AudioStreamFormat& format) override;
  void audioFailed(HostClientID client, const std::string& reason) override;
  void micOwnerChanged(std::optional<HostClientID> owner) override;
  void micFailed(HostClientID client, const std::string& reason) override;
  void micSinkFailed(const std::string& reason) override;
  void cameraOwnerChanged(std::optional<HostClientID> owner) override;
  void cameraAllowedChanged(bool allowed) override;
  void cameraFailed(HostClientID client, const std::string& reason) override;
  void cameraSinkFailed(const std::string& reason) override;
  void cameraDemandChanged(bool wanted) override;
  void cameraNeedsKeyframe() override;
  void localCameraFrame(const std::shared_ptr<const PixelBuffer>& frame) override;
  void localCameraUnavailable(const std::string& reason) override;
  // Starts the Mac's own camera into the virtual camera when it is armed, wanted, allowed and
  // no client provides the camera; stops it otherwise.
  void updateLocalCameraSource();
  bool wantsLocalArrival() override;
  // Runs the local activity monitor while an arrival matters or notification forwarding needs
  // it, and local input is not locked.
  void updateLocalActivityWatch() override;
  void localActivity() override;
  bool cameraWantsLocalArrival();
  void suspendCurtain(const std::string& reason) override;
  void giveBackFitScreenForLocalUse();
  void muteReleased(bool held, const std::string& reason) override;
  void reshapeApplied(std::uint32_t displayID, const VirtualDisplayShape& shape) override;
  void clipboardOutbound(const std::string& text) override { fanOutClipboardText(text); }
  void fanOutClipboardText(const std::string& text);
  // One client's clipboard text, cut to its limit by the caller.
  void sendClipboardText(const std::string& text, HostClientID client);
  // The clipboard limit of a client: 4,096 B in reduced data-saver mode, else 262,144 B.
  static std::size_t clipboardLimit(const std::shared_ptr<HostClientPipelinePort>& pipeline);

  // --- Content handed to one client (client_session_handlers_file_requests.cpp)
  // getFile: the copy chord, then the pasteboard looked at every kGetFilePollSeconds until
  // kGetFileWaitSeconds after the request.
  static constexpr double kGetFileWaitSeconds = 1.5;
  static constexpr double kGetFilePollSeconds = 0.05;
  static constexpr std::string_view kNoFrontApp = "another app";
  static constexpr std::string_view kNotAFile = "That isn’t a file. Select one in the file manager and try again.";
  // The copy chord as this desktop names it: the host posts Command-C, which its keyboard
  // mapping sends as Control.
  static constexpr std::string_view kCopyChordText = "Ctrl+C";
  static constexpr std::string_view kCopyNotPosted =
      "This computer could not send Ctrl+C. Check the Keyboard and Mouse step in Add a Device.";
  static constexpr std::string_view kDiagnosticsAppLabel = "Tavrel (Linux)";
  struct GetFileAttempt {
    HostClientID client;
    std::int64_t changeCount = 0;
    double deadline = 0;  // wall seconds
    std::string appName;
    bool posted = false;
  };
  void copySelectionCompleted(GetFileAttempt attempt);
  void getFile(GetFileAttempt attempt);
  // The diagnostics export when no session log is written: a file or nothing. Set once; the
  // system's exporter when unset. Runs off the main actor.
  std::function<std::optional<std::filesystem::path>(std::string_view appLabel, std::string_view deviceLabel,
                                                     std::optional<double> since)>
      exportDiagnosticsLog;
  void finishDiagnosticsLogSend(const std::optional<std::filesystem::path>& url, HostClientID client, double exportMs);

  void clientRemoved(HostClientID client) override;
  void postConnectNotification() override;

  // --- Files to a client (client_session_handlers_files.cpp). Main actor; each holds the session
  // weakly across its waits.
  // The client's file stream: the peer-to-peer transport's own; on the LAN its file lane when
  // one is open (waited for up to 3 s when the client announced it), else its control
  // connection. None when the client is gone or the opening was cancelled.
  static Task<std::optional<FileSendStream>> openFileSendStream(std::weak_ptr<HostSessionService> session,
                                                                HostClientID client, Uuid transferID);
  // Whether the client's LAN file lane is open, after waiting for it when `wait`.
  static Task<bool> waitForFileLane(std::weak_ptr<HostSessionService> session, HostClientID client, bool wait);
  // The client's acknowledgement book, made on first use.
  static std::shared_ptr<FileSendAcknowledgements> fileSendAcknowledgements(HostSessionService& service,
                                                                            HostClientID client);

  // --- Link probe (client_session_handlers_link_probe.cpp)
  void refreshLinkProbes();
  bool isLinkProbeRunning() const;
  static msg::LinkProbe linkProbeMessage(std::uint32_t sequence, double mediaSeconds);

  // --- Notification pushes (client_session_handlers_push.cpp): forwardNotification seals one copy per
  // route with that phone's key; pushRoutes lists the trusted phones with a push token.
  static constexpr std::size_t kPushTitleCharacters = 256;
  static constexpr std::size_t kPushBodyCharacters = 1024;
  static NotificationSeal::Payload pushPayload(const HostNotification& notification);
  static std::string firstCharacters(std::string_view text, std::size_t limit);

  // --- Connect notices and the curtain (client_session_handlers_live.cpp). postConnectNotification
  // follows every rebuild of the live sessions; curtainDeviceNames answers the curtain's
  // caption.
  struct ConnectNotice {
    std::string title;
    std::string body;
    std::string threadID;
    bool operator==(const ConnectNotice&) const = default;
  };
  // A device that comes back within this of its session's end is not announced again.
  static constexpr double kConnectNoticeQuietSeconds = 300.0;
  // Set once: posts a local notification. None: connect notices are not posted.
  std::function<void(const ConnectNotice&)> postLocalNotification;
  // The key-down monitors' test while the curtain is up: exactly Command, Option and Shift
  // (of Shift, Control, Option and Command) with a c. A match suspends the curtain from the
  // main actor; true tells the monitor of this program's own events to swallow the key.
  static constexpr std::uint32_t kShiftKey = 1U << 17;
  static constexpr std::uint32_t kControlKey = 1U << 18;
  static constexpr std::uint32_t kOptionKey = 1U << 19;
  static constexpr std::uint32_t kCommandKey = 1U << 20;
  static bool isCurtainEscapeChord(std::uint32_t modifiers, std::string_view charactersIgnoringModifiers);
  bool curtainEscapeKeyDown(std::uint32_t modifiers, std::string_view charactersIgnoringModifiers) override;

  // --- Bitrate sharing (client_session_handlers_budget.cpp)
  void shareBitrateBudget(const LinkStats& stats, HostClientID client);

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
  bool isLAN(const HostSessionService& service, HostClientID client) const;
  void authorize(HostSessionService& service, HostClientID client);
  void replaceOlderDials(HostSessionService& service, HostClientID client, const std::string& identity);
  bool enrollSecretMatches(HostSessionService& service, const std::optional<std::string>& offered);
  void restoreDisplayOnReturn(HostSessionService& service, HostClientID client);
  void fitScreenFromCaps(HostSessionService& service, HostClientID client);
  void sendMacDisplays(HostSessionService& service, HostClientID client);

  std::weak_ptr<HostSessionService> session_;
  // Link probe: runs on the service's probe queue while any client asked.
  void startLinkProbeTimer(HostSessionService& service);
  void stopLinkProbeTimer();
  static void linkProbeTick(HostSessionService& service);
  void forgetLinkProbe(HostSessionService& service, HostClientID client);
  std::unique_ptr<RepeatingTimer> linkProbeTimer_;
  // The secret the failed attempts were counted against: a new window starts a new count.
  std::optional<std::string> enrollAttemptsSecret_;
  int failedEnrollAttempts_ = 0;
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto/x25519.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "base/tracked.h"
#include "core/logging/fps_counter.h"
#include "core/logging/peer_line_budget.h"
#include "core/models/capture_display_descriptor.h"
#include "core/models/client_capabilities.h"
#include "core/models/connection_state.h"
#include "core/models/display_info.h"
#include "core/models/host_app_entry.h"
#include "core/models/host_features.h"
#include "core/protocol/desk_wire.h"
#include "core/protocol/file_send_acknowledgements.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"
#include "host/ports/session_lan_transport.h"
#include "host/ports/session_neighbour_factory.h"
#include "host/ports/session_p2p_transport.h"
#include "host/session/client_session.h"
#include "host/session/connection_detail_lines.h"
#include "host/session/session_capture_context.h"
#include "host/session/idle_memory_trim.h"
#include "host/session/nearby_pairing.h"
#include "host/session/session_status_texts.h"
#include "host/session/surface_watchers.h"
#include "host/session/unarmed_admission.h"
#include "platform/keys/key_monitors.h"
#include "platform/urlopen/settings_opener.h"

namespace tavrel {

class UserDefaults;
class ClientMessageRouter;
class P2PSecretKeyStore;
class TrustedPhoneStore;
class HostEndpointIdentity;
class DisplayRegistry;
class KeyMonitors;
class SettingsOpener;
class UserNotifications;
struct HostSessionSnapshot;

// The host's one central service object. It lives on the main actor, owns every host service
// and both transports for the life of the process, keeps all per-client state, and holds the
// observable state the windows and the menu bar show. Construction only builds and wires:
// nothing listens, captures or advertises until hosting starts.
//
// Threads: every tracked and plain member is read and written on the main actor only. Code
// on the transports' queues, the capture queue or the input path reads the lock-protected
// mirrors (reservedSlots, the pipeline lookups, the clients' routes behind peerTransportLookup
// and peerAuthorizedLookup, the display-info lookups), each under its own lock.
class HostSessionService : public std::enable_shared_from_this<HostSessionService> {
 public:
  using PeerTransport = ClientSession::PeerTransport;
  static std::string_view rawValue(PeerTransport transport) { return transport == PeerTransport::lan ? "lan" : "p2p"; }

  // One row of the connected-devices list.
  struct LiveSession {
    HostClientID id;
    std::string displayName;
    std::optional<ClientDeviceKind> deviceKind;
    PeerTransport transport = PeerTransport::lan;
    std::optional<std::string> phoneEndpointID;
    bool isStreaming = false;
    bool isPaused = false;
    bool isAuthorized = false;
    bool operator==(const LiveSession&) const = default;
  };

  // How well each way in works; computed on every read.
  struct ConnectionHealth {
    struct Route {
      enum class Case { notWorking, notSetUp, starting, ready };
      Case which = Case::notSetUp;
      std::string why;  // set for notWorking only
      static Route notWorking(std::string why) { return {Case::notWorking, std::move(why)}; }
      static Route notSetUp() { return {Case::notSetUp, {}}; }
      static Route starting() { return {Case::starting, {}}; }
      static Route ready() { return {Case::ready, {}}; }
      bool operator==(const Route&) const = default;
    };
    Route wifi;
    Route remote;
    bool localNetworkOff = false;
    bool operator==(const ConnectionHealth&) const = default;
  };

  // The one nearby pairing waiting for both sides to confirm.
  using NearbyPairingPrompt = tavrel::NearbyPairingPrompt;

  using AddedDisplayRow = SessionCaptureManagement::AddedDisplayRow;

  using SpareDisplayRow = CaptureManagerContext::SpareDisplayRow;

  using PendingCaptureRetarget = SessionCaptureManagement::Retarget;

  struct LinkProbeTarget {
    HostClientID id;
    PeerTransport transport = PeerTransport::lan;
    bool operator==(const LinkProbeTarget&) const = default;
  };

  using HeldFitScreenRequest = tavrel::HeldFitScreenRequest;

  struct MuteHolder {
    std::string endpointID;
    std::string name;
    bool operator==(const MuteHolder&) const = default;
  };

  using LANHandshakeState = ClientSession::LANHandshakeState;

  // The six kinds of media a client may be using, for the device details.
  struct MediaInUse {
    bool macSound = false;
    bool microphone = false;
    bool camera = false;
    bool fillTheScreen = false;
    bool curtain = false;
    bool keepMacSilent = false;
    bool operator==(const MediaInUse&) const = default;
  };

  // A held task or timer: tracked by identity.
  using HeldTask = std::shared_ptr<TaskHandle>;
  using HeldWork = std::shared_ptr<TimerHandle>;

  struct Environment {
    Executor* mainActor = nullptr;
    UserDefaults* defaults = nullptr;  // the standard suite
    std::shared_ptr<SessionLANTransport> lan;
    std::shared_ptr<SessionP2PTransport> p2p;
    SessionNeighbourFactory* neighbours = nullptr;
    QueueFactory* queues = nullptr;  // makes the link-probe queue
    // The node-secret store; the one in the standard keychain folder when not given.
    std::shared_ptr<P2PSecretKeyStore> keyStore;
    DisplayRegistry* displays = nullptr;  // the platform's screens; none answers no screen
    // Names the set of displays `displays` numbers (an X server, the compositor, the simulated
    // display): a pin stored on another set is not restored. Empty: not told apart.
    std::string displaySet;
    KeyMonitors* keyMonitors = nullptr;   // the curtain's escape shortcut; none leaves it unwatched
    // The desktop's notification centre and settings; none: not authorised, nothing opens.
    UserNotifications* notifications = nullptr;
    SettingsOpener* settingsOpener = nullptr;
    // How memory kept for clients goes back once they leave; none given: nothing is done.
    IdleMemoryTrim::Callbacks memory;
  };

  // Builds the whole object on the main actor, wired but idle, and records it as current().
  static std::shared_ptr<HostSessionService> make(Environment environment);
  // The most recently made service while it lives.
  static std::shared_ptr<HostSessionService> current();
  // Removes the screen-parameter and sleep observers; stops nothing else.
  ~HostSessionService();
  HostSessionService(const HostSessionService&) = delete;
  HostSessionService& operator=(const HostSessionService&) = delete;

  // ---------------------------------------------------------------- what the windows read
  // (host_session_service_snapshot.cpp) The windows read the session through this record and
  // change it through the typed calls below and the setters; main actor.
  HostSessionSnapshot snapshot() const;
  // Calls `changed` after each announced change of what snapshot() holds, as long as the
  // observation lives; a caller that redraws gathers the calls itself.
  [[nodiscard]] TrackedObservation observeSnapshot(std::function<void()> changed) const;
  // The keep-active offer is put away without turning Keep Active on.
  void dismissKeepActiveOffer();
  // The paired pane has been seen: the name of the device that enrolled last is forgotten.
  void forgetLastEnrolledPhone();
  // Reads the screen-recording and accessibility permissions again.
  void refreshPermissions();
  void setMicAllowed(bool allowed);
  void setCameraAllowed(bool allowed);
  // Include the App in Front, as the person chose it.
  void setNotificationFocusPark(bool enabled);

  // ---------------------------------------------------------------- status shown to the user
  Tracked<ConnectionState> connectionState{ConnectionState::disconnected()};
  Tracked<std::optional<std::string>> statusDetail;
  Tracked<bool> isRunning{false};
  Tracked<bool> isVerifyingCapture{false};
  Tracked<std::vector<LiveSession>> liveSessions;
  enum class NotificationAuthorization { notDetermined, denied, authorized, provisional };
  Tracked<NotificationAuthorization> notificationAuthorization{NotificationAuthorization::notDetermined};
  std::set<std::string> devicesWithSession;
  std::map<std::string, double> deviceSessionEndedAt;
  Tracked<double> sckCallbackFPS{0};
  Tracked<double> captureFPS{0};
  Tracked<double> cropFPS{0};
  Tracked<double> networkFPS{0};
  Tracked<double> lastCropMs{0};
  Tracked<double> lastEncodeMs{0};
  Tracked<int> videoBitrateKbps{0};
  Tracked<std::optional<std::string>> mediaPathProblem;
  Tracked<bool> localNetworkSeenWorking{false};
  Tracked<ConnectionState> lanTransportState{ConnectionState::disconnected()};
  Tracked<ConnectionState> p2pTransportState{ConnectionState::disconnected()};
  Tracked<bool> hasStreamingViewer{false};
  Tracked<std::optional<double>> lastViewerStartedAt;  // wall seconds since 2001

  // ---------------------------------------------------------------- host settings
  // Writes go through the setters, which persist and apply only on a change.
  const Tracked<bool>& lockLocalInputUnderCurtain() const { return lockLocalInputUnderCurtain_; }
  const Tracked<bool>& curtainHidesDeviceNames() const { return curtainHidesDeviceNames_; }
  const Tracked<bool>& keepActive() const { return keepActive_; }
  const Tracked<bool>& notifyOnConnect() const { return notifyOnConnect_; }
  void setLockLocalInputUnderCurtain(bool value);
  void setCurtainHidesDeviceNames(bool value);
  void setKeepActive(bool value);
  void setNotifyOnConnect(bool value);
  // Asks the notification centre for its settings; the answer arrives through
  // notificationSettingsLoaded.
  void refreshNotificationSettings();
  // Asks the user to allow notices (alerts with sound), then reads the settings back.
  void requestNotificationAuthorization();
  // Any thread: stores the centre's answer on the main actor when it differs.
  void notificationSettingsLoaded(NotificationAuthorization status);
  void openNotificationSettings();
  // Starts the desktop's settings program at `pane`; false (and a log line) when none starts.
  bool openSettingsPane(SettingsPane pane);
  // Shows the keep-active offer once per user, after a client is admitted while it is off.
  void offerKeepActiveIfNeeded();
  void acceptKeepActiveOffer();
  // The feature set announced to clients in hostFeatures.
  HostFeatures currentHostFeatures() const;
  Tracked<bool> keepActiveOfferVisible{false};
  Tracked<std::optional<std::string>> customHostDisplayName;
  Tracked<std::optional<HostMacKind>> hostMacKindOverride;

  // ---------------------------------------------------------------- peer-to-peer status
  Tracked<std::optional<std::string>> p2pTicket;
  Tracked<std::optional<std::string>> p2pPathHint;
  Tracked<bool> p2pTransportFailed{false};
  std::vector<std::string> knownHomeRelays;
  Tracked<SessionP2PTransport::RelayReach> p2pRelayReach{SessionP2PTransport::RelayReach::waiting};
  Tracked<std::optional<std::string>> p2pEndpointShort;
  Tracked<std::optional<SessionP2PTransport::RemoteSessionSummary>> p2pLastSessionSummary;
  Tracked<std::optional<SessionP2PTransport::HolepunchTally>> p2pHolepunchTally;

  // ---------------------------------------------------------------- pairing
  Tracked<std::optional<std::string>> pairingPayloadString;
  Tracked<bool> pairingEnrollmentActive{false};
  Tracked<std::optional<double>> pairingArmedUntil;
  Tracked<std::optional<TimerHandle>> pairingArmExpiryWork;
  Tracked<std::optional<std::string>> lastEnrolledPhoneName;
  Tracked<std::optional<NearbyPairingPrompt>> pendingNearbyPairing;
  Tracked<std::shared_ptr<const crypto::X25519PrivateKey>> nearbyPairingEphemeral;
  Tracked<std::optional<TimerHandle>> nearbyPairingTimeoutWork;
  Tracked<std::optional<std::string>> currentEnrollSecret;

  // ---------------------------------------------------------------- trust and pairing
  // (host_session_service_pairing.cpp)
  static constexpr double kPairingWindowSeconds = 180.0;
  static constexpr double kNearbyPairingTimeoutSeconds = NearbyPairing::kTimeoutSeconds;
  TrustedPhoneStore& trustedPhones();
  HostEndpointIdentity& endpointIdentity();
  void removeTrustedPhone(const std::string& endpointID);
  void regenerateIdentity();
  // False, with the window left closed, when no secure enrol secret can be made.
  bool armPairingWindow();
  bool makeEnrollSecret();
  void refreshPairingPayload();
  void schedulePairingWindowExpiry();
  void closePairingWindow();
  void closePairingWindowIfExpired();
  // Puts the pairing code (else the connection ticket) on the clipboard as the host's own
  // change, which is not sent on to the devices.
  void copyPairingCode();
  void handlePairingHello(const msg::PairingHello& hello, HostClientID from);
  void handlePairingConfirm(HostClientID from);
  void acceptNearbyPairing();
  void cancelNearbyPairing(const std::string& reason);
  void sendAndClose(const TavrelMessage& message, HostClientID to, const std::string& reason);
  void clearLANHandshake(HostClientID client);
  // The client of the pending nearby pairing is gone: forget the pairing without a word.
  void nearbyPairingClientRemoved(HostClientID client);

  // ---------------------------------------------------------------- curtain, mute, presence
  Tracked<bool> isOverlayEnabled{false};
  Tracked<bool> isCurtainEnabled{false};
  Tracked<bool> curtainHostHeld{false};
  Tracked<std::set<std::string>> curtainRemoteHolders;
  Tracked<bool> isDisplayAsleep{false};
  Tracked<bool> isScreenLocked{false};
  Tracked<bool> isCurtainAwaitingFirstPeer{false};
  Tracked<std::optional<std::uint64_t>> curtainEscapeGlobalMonitor;
  Tracked<std::optional<std::uint64_t>> curtainEscapeLocalMonitor;
  Tracked<bool> fitSuspendedByLocalUse{false};
  Tracked<bool> muteHostHeld{false};
  Tracked<std::vector<MuteHolder>> muteRemoteHolders;
  Tracked<bool> isMuteAwaitingFirstPeer{false};
  Tracked<std::optional<std::string>> muteNote;

  // ---------------------------------------------------------------- microphone, camera, sound
  Tracked<bool> isCameraDemandActive{false};
  Tracked<bool> isLocalCameraArmed{false};
  Tracked<bool> isLocalCameraUnavailable{false};

  // ---------------------------------------------------------------- owned services
  const std::shared_ptr<HostLockStateMonitor> lockMonitor;
  const std::shared_ptr<HostFrontmostAppMonitor> frontmostApps;
  const std::shared_ptr<HostMenuBarService> menuBar;
  const std::shared_ptr<HostWindowActionsPort> windowActions;
  const std::shared_ptr<HostAppActions> appActions;
  AddedDisplays& addedDisplays();
  // Rebuilds addedDisplayRows from the added displays in the arrangement's reading order.
  void refreshAddedDisplayRows();
  // Two or more arrangeable displays, one of them added, and no added-display change running.
  bool canArrangeDisplays() const;
  HostContextMenuArm contextMenuArm;
  HostContextMenuService& contextMenus();
  const std::shared_ptr<HostCursorService> cursorService;
  const std::shared_ptr<PermissionServicePort> permissions;
  const std::shared_ptr<SessionLANTransport> lanNetwork;
  const std::shared_ptr<SessionP2PTransport> p2pTransport;
  const std::shared_ptr<HostCaptureSurfacePort> surface;
  const std::shared_ptr<HostBackdropCache> backdropCache;
  const std::shared_ptr<CaptureRegionOverlayService> overlay;
  const std::shared_ptr<CurtainOverlayService> curtain;
  const std::shared_ptr<FitScreenNoticeService> fitScreenNotice;
  const std::shared_ptr<HostLocalInputLock> localInputLock;
  const std::shared_ptr<ClipboardSyncServicePort> clipboardSync;
  const std::shared_ptr<FileDropService> fileDrop;
  const std::shared_ptr<HostClientLogCollector> clientLogs;
  const std::shared_ptr<HostFileSendServicePort> fileSend;
  const std::shared_ptr<HostClipboardMirrorLane> clipboardMirrorLane;
  const std::shared_ptr<TextInputFocusServicePort> textFocus;
  const std::shared_ptr<FitScreenSession> fitScreen;
  const std::shared_ptr<HeadlessDisplay> headlessDisplay;
  const std::shared_ptr<HostDisplayFade> displayFade;
  const std::shared_ptr<HostAudioService> audio;
  const std::shared_ptr<HostMicService> micService;
  const std::shared_ptr<HostMicSink> micSink;
  const std::shared_ptr<HostCameraService> cameraService;
  const std::shared_ptr<HostCameraSink> cameraSink;
  const std::shared_ptr<HostLocalCameraSource> localCamera;
  const std::shared_ptr<HostLocalActivityMonitor> localActivity;
  const std::shared_ptr<HostNotificationForwarder> notificationForwarding;
  const std::shared_ptr<HostNotificationFocusPark> notificationFocusPark;
  const std::shared_ptr<HostNotificationPushSender> notificationPushSender;
  const std::shared_ptr<SessionLogRecorderPort> sessionLogs;
  FPSCounter sckCallbackFPSCounter;
  FPSCounter captureFPSCounter;
  const std::shared_ptr<HostCapturePort> pinnedCapture;

  // ---------------------------------------------------------------- one object per client
  // The client's object, made on first need; the transports' reports of a client make it.
  ClientSession& clientSession(HostClientID client);
  // None for a client that was never reported or has been removed.
  ClientSession* findClientSession(HostClientID client) const;
  const std::map<HostClientID, std::unique_ptr<ClientSession>>& clientSessions() const;
  // What the client said of itself; none when it did not say it or is gone.
  std::optional<std::string> clientPhoneEndpointID(HostClientID client) const;
  std::optional<std::string> clientDisplayName(HostClientID client) const;
  // The clients whose object passes `test`, in identifier order.
  std::vector<HostClientID> clientIDsWhere(const std::function<bool(const ClientSession&)>& test) const;
  // Some client's media path is blocked.
  bool anyClientMediaBlocked() const;

  // ---------------------------------------------------------------- per-client tables
  Tracked<std::map<HostClientID, std::shared_ptr<HostClientPipelinePort>>> clients;
  Tracked<std::set<HostClientID>> retiredClientIDs;
  Tracked<std::vector<HostClientID>> retiredClientOrder;

  std::map<std::string, std::uint32_t> displayDeviceLeftOn;

  // ---------------------------------------------------------------- displays, capture, desks
  Tracked<std::vector<CaptureDisplayDescriptor>> availableCaptureDisplays;
  Tracked<std::vector<CaptureDisplayDescriptor>> lastBroadcastDisplayList;
  Tracked<std::optional<DisplayInfo>> lastBroadcastDisplayInfo;
  Tracked<std::string> activeCaptureDisplayName;
  int changingAddedDisplays = 0;
  Tracked<std::vector<AddedDisplayRow>> addedDisplayRows;
  Tracked<std::vector<SpareDisplayRow>> spareDisplayRows;
  Tracked<bool> canRemoveEveryDisplay{false};
  Tracked<std::vector<MacDisplayEntry>> arrangeableDisplays;
  std::optional<double> lastAuthorizedPeerLeftAt;
  HeldTask deviceGraceWatch;
  std::optional<double> lastAddedDisplaysKeptLine;
  // Change through setDisplayInfo, which keeps the lock mirror.
  const Tracked<std::optional<DisplayInfo>>& displayInfo() const { return displayInfo_; }
  Tracked<std::optional<std::uint32_t>> persistedPinnedDisplayID;
  bool isTextFocusWatching = false;
  HeldTask addedDisplayChain;
  bool addedDisplayChangeRunning = false;

  // ---------------------------------------------------------------- headless display at start
  Tracked<bool> isPreparingHeadlessDisplay{false};
  Tracked<bool> startOwedDisplay{false};
  Tracked<std::optional<TimerHandle>> headlessRetryWork;
  Tracked<int> headlessRetryAttempts{0};

  // ---------------------------------------------------------------- link probe
  std::mutex linkProbeLock;
  std::vector<LinkProbeTarget> linkProbeTargets;  // under linkProbeLock
  std::uint32_t linkProbeSequence = 0;            // under linkProbeLock
  // Gathers the clients that probe their link into linkProbeTargets, under its lock. True when
  // some client probes.
  bool publishLinkProbeTargets();
  Tracked<std::optional<TimerHandle>> linkProbeTimer;
  std::unique_ptr<SerialExecutor> linkProbeQueue;

  // ---------------------------------------------------------------- timers and observers
  Tracked<int> perfLogTick{0};
  Tracked<HeldWork> fpsDisplayTimer;
  Tracked<std::optional<SystemNotificationCenters::Token>> displayParameterObserver;
  Tracked<std::vector<SystemNotificationCenters::Token>> sleepObservers;

  // ---------------------------------------------------------------- locks and mirrors
  // Any thread.
  std::set<Uuid> reservedSlots() const;
  std::shared_ptr<HostClientPipelinePort> pipelineLookup(HostClientID id) const;
  std::optional<PeerTransport> peerTransportLookup(HostClientID id) const;
  // Any thread: the session keeps a transport or an authorisation for the client.
  bool hasClientRoute(HostClientID id) const;
  std::set<HostClientID> peerAuthorizedLookup() const;
  std::optional<DisplayInfo> displayInfoLookup() const;

  // ---------------------------------------------------------------- sending and slots
  void send(const TavrelMessage& message, HostClientID to);
  void broadcast(const TavrelMessage& message);
  void dropClient(HostClientID client, const std::string& reason);
  void stopClient(HostClientID client, const std::string& reason);
  void disconnectAllAtMac();
  // Any thread.
  HostClientID reserveSlot();
  void releaseSlot(HostClientID client);
  void clearReservedSlots();
  void broadcastDisplayInfo(const DisplayInfo& info);
  void broadcastMacDisplays();
  // The LAN transport reported a client.
  void lanClientAdded(HostClientID client);
  // The greeting queue: greets a client whose control connection is up with lanHello, signed
  // there, so that a dial costs the main actor nothing; a client gone meanwhile is skipped.
  void greetLANClient(HostClientID client);
  // Main actor: a client the unarmed door held reaches the session with its first message.
  void unarmedClientArrived(const UnarmedAdmission::Arrival& arrival);
  // The door of clients not yet cleared (see unarmed_admission.h); none before wire().
  UnarmedAdmission* unarmedAdmission() const { return unarmedAdmission_.get(); }

  // ---------------------------------------------------------------- client life (core part)
  // The client's pipeline, made on first use; none for a retired identifier.
  std::shared_ptr<HostClientPipelinePort> pipeline(HostClientID client);
  // What a new pipeline of the client is given to reach back into the session.
  PipelineClosures pipelineClosures(HostClientID client, bool peerToPeer);
  // Sets a capture surface's frame counting (the shared one or a display's).
  void wireSurfaceCallbacks(const std::shared_ptr<HostCaptureSurfacePort>& target);
  void updateClipboardWatching();
  // Removes all of the client's state and retires its identifier.
  void removeClient(HostClientID client);
  void retireClientID(HostClientID client);
  // The client's transport and authorisation change only here: each keeps the routes other
  // threads read in step. Authorising makes the client's object; the rest never does.
  void setPeerTransport(HostClientID client, std::optional<PeerTransport> transport);
  void setPeerAuthorized(HostClientID client, bool authorized);
  // What the client's object holds; none or false for a client that has none.
  std::optional<PeerTransport> clientTransport(HostClientID client) const;
  bool isPeerAuthorized(HostClientID client) const;
  // The authorised clients in identifier order, copied so that the caller may drop them.
  std::vector<HostClientID> authorizedClients() const;
  void setDisplayInfo(std::optional<DisplayInfo> info);
  // The display a client or desk sees when it is not the pinned one; none removes its entry.
  void setDisplayInfoFor(HostClientID client, std::optional<DisplayInfo> info);
  // Records (or with none, forgets) the owner of a desk's pipeline identifier.
  void setDeskOwner(HostClientID pipelineID, std::optional<HostClientID> owner);
  void sendDeskScoped(const TavrelMessage& message, const HostDesk& desk);
  // Any thread.
  bool isP2PClient(HostClientID client) const;
  bool isPeerCleared(HostClientID client) const;
  std::optional<std::string> transportIssuePrefix() const;

  // ---------------------------------------------------------------- client tables and routing
  // (client_tables.cpp, client_message_router.cpp, client_message_handler*.cpp)
  // Rebuilds the pipeline lookups and desk lookup, then swaps them in whole; brings the
  // surfaces' watchers in step with the tables.
  void rebuildPipelineLookups();
  // Which pipeline watches which capture surface. Main actor.
  const SurfaceWatchers& surfaceWatchers() const { return surfaceWatchers_; }
  // Any thread: the client's own display info, else the shared capture's.
  std::optional<DisplayInfo> displayInfo(HostClientID forClient) const;
  std::shared_ptr<HostCapturePort> capture(HostClientID forClient) const;
  // The global bounds of the display the capture serving the client (or desk) streams now, or
  // else of that capture's own display; none when it has neither.
  std::optional<Rect> capturedDisplayBounds(HostClientID forClient) const;
  std::set<std::uint32_t> viewedDisplayIDs() const;
  // The description of a display from its screen; none when no screen has that number.
  std::optional<DisplayInfo> displayInfoForDisplay(std::uint32_t displayID) const;
  std::optional<DisplayInfo> displayInfoForDisplay(const DisplayRegistry* registry, std::uint32_t displayID) const;
  // The displays a client's cursor may cross between: those viewed now, when two or more.
  void refreshCrossableDisplays();
  // Any thread.
  std::vector<DisplayInfo> crossableDisplays() const;
  // Text focus is watched while some client is authorised.
  void updateTextFocusWatching();
  std::shared_ptr<HostClientPipelinePort> deskPipelineLookup(const DeskAddress& address) const;
  // Any thread: routes one inbound message (see client_message_router.h).
  void routeMessage(const TavrelMessage& message, HostClientID from);
  ClientMessageRouter& router() const { return *router_; }
  // Main actor: serves one message with its guards.
  void handle(const TavrelMessage& message, HostClientID from);
  void handleAssumingMainActor(const TavrelMessage& message, HostClientID from);

  // ---------------------------------------------------------------- status and health
  void updateStatusDetail(std::optional<ConnectionState> lan = std::nullopt,
                          std::optional<ConnectionState> p2p = std::nullopt);
  void refreshLiveSessions();
  std::vector<LiveSession> authorizedSessions() const;
  std::optional<LiveSession> authorizedSession(std::string_view phoneEndpointID) const;
  MediaInUse mediaInUse(HostClientID client) const;
  std::string statusHeadline() const;
  HostStatusPresentation::Snapshot statusSnapshot() const;
  ConnectionHealth connectionHealth() const;
  void noteActiveSessionsToLog();
  LiveSession makeLiveSession(HostClientID client) const;

  // ---------------------------------------------------------------- displays as the session sees them
  // Rebuilds availableCaptureDisplays and activeCaptureDisplayName; answers the new list.
  std::vector<CaptureDisplayDescriptor> refreshAvailableCaptureDisplays();
  // The displays the Mac's user may pick: live added displays only when active.
  std::vector<CaptureDisplayDescriptor> captureDisplayChoices() const;
  // Online displays that mirror no other display, ascending.
  std::vector<std::uint32_t> onlineDisplayIDs() const;
  bool showsOnBuiltInDisplay(std::uint32_t displayID) const;
  // Queues one change of added displays behind every earlier one; `work` runs on the main actor.
  void enqueueAddedDisplayChange(std::string label, bool holdFrames, std::function<Task<void>()> work);
  void addedDisplaySettled(const std::string& label);
  // Sets isOverlayEnabled and shows or hides the outlines, also when the value is unchanged.
  void setOverlayEnabled(bool enabled);
  void refreshOverlay();
  // A display chosen by a client, or by the Mac's user when `from` is none.
  void selectDisplay(std::uint32_t displayID, std::optional<HostClientID> from);
  void persistPinnedCaptureDisplay();
  // How many 0.1 s waits a change of added displays makes for another display change.
  static constexpr double kAddedDisplayWaitStep = 0.1;
  static constexpr int kAddedDisplayWaitSteps = 200;

  // ---------------------------------------------------------------- start and stop of hosting
  // The one entry the program calls: refuses while hosting runs or a capture check is under
  // way; with both permissions, checks that capture works (10 s at most), then starts.
  void startHostingWhenReady();
  // A permission missing, or both granted and hosting not running.
  bool needsAttention() const;
  void startHosting();
  void restorePinnedCaptureDisplay();
  // The display to capture; none when the Mac has no screen.
  std::optional<DisplayInfo> choosePinnedCaptureDisplay();
  void cancelHeadlessRetry();
  void scheduleHeadlessRetry(const std::string& reason);
  void updateCameraSinkAtStart();
  void startFPSDisplayTimer();
  void armPairingOnFirstStart();
  void updatePowerHolds();
  // Ends hosting as a whole; every step runs on every call.
  void stopHosting();
  void stopHostingForRefusedScreenRecording();
  void removeCurtainEscapeMonitors();
  void openAddADeviceWindow();
  static constexpr double kScreenRecordingCheckSeconds = 10;
  static constexpr double kStatisticsInterval = 0.25;
  static constexpr std::string_view kScreenRecordingRefused = session_texts::kScreenRecordingRefused;
  // What hosting needs of the trusted phones, pairing and the host's identity; set by their
  // owner. Unset, no phone is trusted, pairing is not armed and the endpoint stays as it is.
  struct HostingHooks {
    std::function<bool()> hasTrustedPhones;
    std::function<void()> armPairingWindow;
    std::function<std::optional<std::string>()> hostEndpointID;
    std::function<std::optional<std::string>()> machineFingerprint;
    std::function<bool()> isMainDisplayAsleep;
    std::function<void()> warmUpEncoder;
    std::function<void(std::optional<bool>)> storeWakeOnNetwork;
    // The Mac's camera authorisation, asked when no camera choice is stored.
    std::function<bool()> cameraAuthorized;
  };
  HostingHooks hostingHooks;

  // ---------------------------------------------------------------- curtain and Keep Mac Silent
  void setCurtain(bool on, std::optional<std::string> holder);
  void applyCurtain(bool hostHeld, std::set<std::string> remoteHolders, bool desired);
  void refreshCurtain();
  // The escape shortcut's key monitors exist exactly while the curtain is held and showing.
  void updateCurtainEscapeHotkey();
  // Whether the escape shortcut is watched desktop-wide now; where it cannot be, using this
  // computer lowers the curtain even while devices are connected.
  bool isCurtainEscapeArmed() const;
  void updateLocalInputLock();
  void restoreCurtain();
  void setHostMute(bool on, std::optional<std::string> holder, const std::string& name);
  // The holder name of this computer's own Keep Silent hold, as its log lines name it.
  static constexpr std::string_view kHostHolderName = "This Mac";
  // The chord that gives the hidden screen back to the person at this computer: grabbed while the
  // curtain shows, and named in the windows by chordText, so that they name the keys that work.
  static const KeyChord& curtainEscapeChord();
  std::optional<std::string> muteHolderName() const;
  void restoreHostMute();
  std::string holderKey(HostClientID client) const;
  // The host's name and kind as the Mac's user or a client sets them.
  void setCustomHostDisplayName(std::optional<std::string> name);
  // A client's setHostIdentity; a name over 63 UTF-8 bytes is refused whole.
  void setHostIdentity(const std::string& name, HostMacKindWrite kind);
  void setHostMacKindOverride(std::optional<HostMacKind> kind);
  void announceHostMacKind();

  // Whether the process may watch the Mac's own input; unset means it may not.
  std::function<bool()> isAccessibilityTrusted;

  // ---------------------------------------------------------------- utilities
  static std::string messageKindName(const TavrelMessage& message) { return std::string(message.typeName()); }
  void powerDisplayWake(HostClientID askedBy);
  void inputStatsLine();

  // The texts the status and health show.
  static constexpr std::string_view kLocalNetworkOffProblem =
      "Local Network access is off for Tavrel (this computer’s firewall blocks it)";
  static constexpr std::string_view kP2PConnectedWaitingForCaps = "iPhone connected over P2P — waiting for caps…";

  Executor& mainActor() const { return *mainActor_; }
  ClientSessionHandlersPort& handlers() const { return *handlers_; }
  std::shared_ptr<ClientSessionHandlersPort> sharedHandlers() const { return handlers_; }
  SessionCaptureManagement& captureManagement() const { return *capture_; }
  // Services the client handlers reach through the session.
  InputInjectionServicePort& input() const { return *input_; }
  HostPowerControl& power() const { return *power_; }
  HostMicDefaultInput& micDefaultInput() const { return *micDefaultInput_; }
  DisplaySystem& displaySystem() const { return *displaySystem_; }
  // Slow reads off the main actor.
  SerialExecutor& utilityQueue() const { return *utilityQueue_; }

 private:
  struct PassKey {};

 public:
  HostSessionService(PassKey, Environment environment);

 private:
  void readSettings();
  void wire();
  void wireLANTransport();
  void wireP2PTransport();
  void wireServices();
  void wireAddedDisplays();
  void registerObservers();
  void persistSetting(std::string_view key, bool value);
  void applyKeepActive();
  void refreshHolepunchTally();
  void writeClientRoute(HostClientID client);
  void recordClientCaps(const ClientCapabilities& caps, HostClientID from);
  void handleFileOffer(const msg::FileOffer& offer, HostClientID from, bool overLAN);
  void handleFileStatus(const msg::FileStatus& status, HostClientID from);
  void handleFitScreenMessage(const msg::FitScreenRequest& request, HostClientID from, bool authorized, bool armed);
  void handlePushToken(const msg::ClientPushToken& token, HostClientID from);
  void p2pStateChanged(const ConnectionState& state);
  void p2pTicketUpdated(const std::string& ticket, const std::optional<std::string>& pathHint);
  void p2pClientAdded(HostClientID client);
  void wireUnarmedAdmission();
  void p2pClientRemoved(HostClientID client);
  void homeRelaysChanged(const std::vector<std::string>& relays);
  bool isSomebodyAtThisMacForForwarding() const;
  bool isSomebodyAtThisMacForFocusPark() const;

  Executor* mainActor_;
  UserDefaults* defaults_;
  SessionNeighbourFactory* factory_;
  std::shared_ptr<ClientSessionHandlersPort> handlers_;
  std::shared_ptr<VirtualDisplayPool> pool_;
  std::shared_ptr<DisplaySystem> displaySystem_;
  std::shared_ptr<HostMicDefaultInput> micDefaultInput_;
  std::shared_ptr<InputInjectionServicePort> input_;
  std::shared_ptr<HostPowerControl> power_;
  std::shared_ptr<SystemNotificationCenters> centers_;
  std::shared_ptr<HostStatusPresentation> presentation_;
  std::shared_ptr<HostWindowPresenter> windowPresenter_;
  std::shared_ptr<SessionCaptureManagement> capture_;
  // What capture_ is given of this service.
  SessionCaptureContext captureContext_{*this};

  Tracked<bool> lockLocalInputUnderCurtain_{false};
  Tracked<bool> curtainHidesDeviceNames_{false};
  Tracked<bool> keepActive_{false};
  Tracked<bool> notifyOnConnect_{false};
  Tracked<std::optional<DisplayInfo>> displayInfo_;

  std::shared_ptr<AddedDisplays> addedDisplays_;
  DisplayRegistry* displayRegistry_ = nullptr;
  std::string displaySet_;
  KeyMonitors* keyMonitors_ = nullptr;
  // The curtain shows with no escape shortcut and that was logged: said once a showing.
  bool curtainEscapeMissingTold_ = false;
  UserNotifications* notifications_ = nullptr;
  SettingsOpener* settingsOpener_ = nullptr;
  // Slow reads and warm-ups at the start of hosting.
  std::unique_ptr<SerialExecutor> utilityQueue_;
  // Where LAN greetings are signed: neither the main actor nor the transport's queue, which
  // carries the armed clients' messages, waits behind a flood of dials.
  std::unique_ptr<SerialExecutor> greetingQueue_;
  std::shared_ptr<std::function<void()>> fpsDisplayTimerTick_;
  // Settles when the newest step of the added-display change chain has ended.
  std::optional<FirstAnswer<bool>> addedDisplayChainTail_;
  std::shared_ptr<HostContextMenuService> contextMenus_;

  mutable std::mutex slotLock_;
  std::set<Uuid> reservedSlots_;
  mutable std::mutex pipelineLookupLock_;
  std::map<HostClientID, std::shared_ptr<HostClientPipelinePort>> pipelineLookup_;
  std::map<DeskAddress, std::shared_ptr<HostClientPipelinePort>> deskPipelineLookup_;
  SurfaceWatchers surfaceWatchers_{*mainActor_};
  // The routes of the clients, as peerTransportLookup, peerAuthorizedLookup, isP2PClient and
  // isPeerCleared read them from any thread. Rule: written on the main actor, under this lock,
  // by writeClientRoute whenever a client's transport or authorisation changes, so that it
  // always equals the route its object holds; a client with neither has no entry.
  mutable std::mutex clientRoutesLock_;
  std::map<HostClientID, ClientSession::Route> clientRoutes_;
  mutable std::mutex displayInfoLock_;
  std::optional<DisplayInfo> displayInfoLookup_;
  std::map<HostClientID, DisplayInfo> displayInfoByPeer_;
  std::map<HostClientID, HostClientID> deskOwnerByPeer_;
  std::vector<DisplayInfo> crossableDisplays_;
  std::shared_ptr<P2PSecretKeyStore> keyStore_;
  std::unique_ptr<TrustedPhoneStore> trustedPhones_;
  std::unique_ptr<HostEndpointIdentity> endpointIdentity_;
  NearbyPairing& nearbyPairing();
  std::unique_ptr<NearbyPairing::Context> nearbyPairingContext_;
  std::unique_ptr<NearbyPairing> nearbyPairing_;
  std::unique_ptr<ClientMessageRouter> router_;
  std::map<HostClientID, std::unique_ptr<ClientSession>> clientSessions_;
  // Shared by every client's making and removal, so that redialling cannot flood the log.
  ConnectionDetailLines connectionDetailLines_{mainActor_->clock()};
  // What the clients' sessions held goes back to the system as they leave.
  std::unique_ptr<IdleMemoryTrim> idleMemoryTrim_;
  std::shared_ptr<UnarmedAdmission> unarmedAdmission_;
  // The lines clients that have proved nothing cause, over all of them, and the greetings.
  PeerLineBudget unarmedLines_{"unarmed client", PeerLineBudget::linesPerSecond, mainActor_->clock()};
  PeerLineBudget greetingLines_{"greeting", PeerLineBudget::linesPerSecond, mainActor_->clock()};
};

}  // namespace tavrel

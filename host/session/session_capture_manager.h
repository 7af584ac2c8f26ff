#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "host/ports/host_client_id.h"
#include "host/ports/capture_management.h"
#include "host/ports/capture_manager_context.h"
#include "host/ports/capture_services.h"
#include "host/ports/desktop_services.h"
#include "host/ports/display_services.h"
#include "platform/display/display_registry.h"

namespace tavrel {

class DisplayRegistry;

// Decides which capture feeds which client and keeps the captures matched to the clients, the
// displays and the power state: starts (held while a display change settles), the 5 s linger
// before a stop, failures and their retries, background pause, frame rates and the cursor in
// the picture, display changes, sleep and wake, and the display lists the clients see.
//
// It owns its global state: sleep and wake, the capture retarget runner, failure counts, the
// mirror escapes, the rebuild of every added display, the stand-in build and the give-back
// queued for the person at this Mac, this Mac's own screens as last seen, the side captures of
// single displays, the capture hold of a display change and the online displays last handled,
// the pinned display and the pin set aside, a held display change; and per client: its own
// display capture, its desks, its no-display retries, its start owed to the wake, its Fill the
// Screen enter, stream-hold token and wait on added displays. It reaches the session only through
// the CaptureManagerContext the session attaches, and holds that weakly: once the session is gone
// every operation and every pending work item does nothing. Main actor only.

// What a desk's pipeline is made from.
struct DeskPipelineRequest {
  HostClientID owner;
  std::uint16_t number = 0;
  HostClientID pipelineID;
  bool overP2P = false;
  std::shared_ptr<HostCaptureSurfacePort> surface;
  std::shared_ptr<HostBackdropCache> backdropCache;
};

class SessionCaptureManager final : public SessionCaptureManagement,
                                    public std::enable_shared_from_this<SessionCaptureManager> {
 public:
  struct Environment {
    Executor* mainActor = nullptr;
    DisplayRegistry* displays = nullptr;  // the screens; none answers no screen
    std::shared_ptr<HostPowerControl> power;
    std::shared_ptr<VirtualDisplayPool> pool;
    // A surface and a backdrop cache for a further display's capture.
    std::function<std::shared_ptr<HostCaptureSurfacePort>()> makeSurface;
    std::function<std::shared_ptr<HostBackdropCache>()> makeBackdropCache;
    // Sets a further surface's frame counting; its failure closure is set here (its frames
    // go to the pipelines the session subscribes to it).
    std::function<void(const std::shared_ptr<HostCaptureSurfacePort>&)> wireSurface;
    // A desk's own pipeline, with the closures that route its messages and video as the
    // desk's. None: desks are refused as unavailable.
    std::function<std::shared_ptr<HostClientPipelinePort>(const DeskPipelineRequest&)> makeDeskPipeline;
    // Arranging, main choice and mirror escape of the Mac's displays; none moves nothing.
    std::shared_ptr<VirtualDisplayService> virtualDisplays;
    // None: a pool capture is never verified.
    std::shared_ptr<HostCaptureVerifierPort> verifier;
    // None: front-window watches find nothing and time out.
    std::shared_ptr<FrontWindowLocator> frontWindows;
    // No display of this desktop can be captured (the simulated one, which nothing draws on): a
    // viewer whose capture finds no display is told so at once instead of being retried.
    bool displaysCannotBeCaptured = false;
    // The session core's re-evaluations this manager asks for; unset ones do nothing.
    std::function<void()> updateLocalActivityWatch;
    std::function<void()> updateClipboardWatching;
    // The link-probe timer: started when there are targets (a running one is kept), stopped
    // and cleared when there are none.
    std::function<void()> startLinkProbeTimer;
    std::function<void()> stopLinkProbeTimer;
  };

  // Timings.
  static constexpr double kLingerSeconds = 5.0;
  static constexpr double kStartWaitStep = 0.1;
  static constexpr int kStartWaitSteps = 200;
  static constexpr double kFailureWindow = 60.0;
  static constexpr int kFailuresThatStop = 4;
  static constexpr double kNoDisplayRetryReset = 30.0;
  static constexpr int kNoDisplayRetries = 4;
  static constexpr int kRestartRetryAttempts = 6;
  static constexpr double kSleepGuardSeconds = 60.0;
  static constexpr int kReducedFrameRate = 15;
  static constexpr int kStandardFrameRate = 60;
  static constexpr double kRetargetStallSeconds = 20.0;
  static constexpr double kRetargetHoldStep = 0.1;
  static constexpr int kRetargetHoldSteps = 200;
  static constexpr double kFrontWindowPoll = 0.1;
  // Front-window watches a client may have running; more are answered as not found at once.
  static constexpr int kMaxFrontWindowWatches = 4;
  // Desks a client may have open: each costs an encoder, two queues and their buffers.
  static constexpr std::size_t kMaxDesksPerClient = 8;
  static constexpr double kFitStreamHoldSeconds = 4.0;
  static constexpr double kDeviceGraceSeconds = 61.0;
  static constexpr double kRecentDeviceSeconds = 60.0;
  static constexpr double kMirrorEscapeSeconds = 10.0;
  static constexpr double kRebuildEverySeconds = 600.0;

  static std::shared_ptr<SessionCaptureManager> make(Environment environment);
  // What the session this manager works for offers it; set once, right after the session is made.
  void attach(std::weak_ptr<CaptureManagerContext> service) override;

  // ---------------------------------------------------------------- captures for clients
  std::vector<std::shared_ptr<HostClientPipelinePort>> pipelinesServedBy(
      const HostCapturePort& capture) override;
  std::shared_ptr<HostCapturePort> makeSideCapture(std::uint32_t displayID, const std::string& reason);
  // Starts the shared capture, for a client or for nobody in particular. Throws nothing: a
  // failure comes back as the result.
  Task<CaptureStartResult> startPinnedCapture(std::optional<HostClientID> client);
  Task<void> startCapture(HostClientID client) override;
  Task<void> warmStartCapture(HostClientID client);
  Task<CaptureStartResult> startCaptureAfterWait(std::shared_ptr<HostCapturePort> capture);
  Task<bool> waitForCaptureStartWindow(std::shared_ptr<HostCapturePort> capture);
  // A pipeline asks for its capture.
  Task<CaptureStartResult> ensureCapture(HostClientID pipelineID) override;
  Task<void> startCaptureWithRetry(std::shared_ptr<HostCapturePort> capture, std::string reason);
  void scheduleSurfaceStop(const std::shared_ptr<HostCapturePort>& capture, const std::string& reason) override;
  void finishSurfaceLinger(const std::shared_ptr<HostCapturePort>& capture, const std::string& reason);
  void dropSideCaptureIfUnwatched(const std::shared_ptr<HostCapturePort>& capture);
  // Moves a client onto another capture (the pinned one or a display's).
  void moveClient(HostClientID client, const std::shared_ptr<HostCapturePort>& target,
                  const std::string& reason);

  // ---------------------------------------------------------------- failures and retries
  void handlePipelineFailure(HostClientID client, const std::string& reason,
                             const std::optional<CaptureFailure>& error) override;
  void tellNoDisplayAndStop(HostClientID client, bool lidClosed);
  void retryCaptureAfterNoDisplay(HostClientID client, const std::string& reason);
  int recordCaptureFailure(HostClientID client);
  // `surface` none: the shared surface.
  void handleSurfaceFailure(const std::string& text, const std::shared_ptr<HostCaptureSurfacePort>& surface);
  void restartSideCapture(const std::shared_ptr<HostCapturePort>& capture, const std::string& reason);
  void scheduleCaptureRestartRetry(const std::shared_ptr<HostCapturePort>& capture, const std::string& reason);
  void runCaptureRestartRetry(const std::shared_ptr<HostCapturePort>& capture, const std::string& origin,
                              int attempt);

  // ---------------------------------------------------------------- viewers, rates, cursor
  void updateViewerActivity() override;
  void updateCaptureFrameRates(std::optional<HostClientID> starting) override;
  void updateCaptureFrameRate(const std::shared_ptr<HostCapturePort>& capture);
  void handleDataSaverModeChanged(DataSaverMode mode, HostClientID client);
  void updateCaptureCursor(const std::shared_ptr<HostCapturePort>& capture,
                           const std::set<HostClientID>& candidates);
  // Every capture's cursor decision, the shared capture first.
  void updateCaptureCursors() override;
  std::set<HostClientID> cursorCandidates(const HostCapturePort& capture);

  // ---------------------------------------------------------------- display changes
  void handleDisplayParametersChanged();
  void reconcileSideDisplays();
  void updateHeadlessDisplay(const std::string& reason);
  void ensureHeadlessDisplay(const std::string& reason) override { updateHeadlessDisplay(reason); }
  // Clears a held change and runs it again, once.
  void rerunHeldDisplayChange();

  // ---------------------------------------------------------------- sleep and wake
  void handleWillSleep();
  void handleDidWake();
  void displaySleepChanged(bool asleep);
  void restartSurface(const std::string& reason);
  void armSleepNeverCameCheck(int serial);
  void checkSleepNeverCame(int serial);
  void retryClientCaptureOwedToWake(HostClientID client);
  void startCapturesOwedToWake();

  // ---------------------------------------------------------------- display lists
  std::vector<CaptureDisplayDescriptor> currentDisplayList() override;
  std::vector<CaptureDisplayDescriptor> displayList(HostClientID client);
  void sendDisplayListIfChanged() override;
  void sendDisplayList(HostClientID client);
  bool handleSelectDisplay(std::uint32_t displayID, HostClientID client) override;
  void updateDisplayInfoLookup(HostClientID client);
  // The description of a display from its screen; none when no screen has that number.
  std::optional<DisplayInfo> displayInfoForDisplay(std::uint32_t displayID);

  // ---------------------------------------------------------------- capture retargets
  // (session_capture_manager_retarget.cpp)
  void queueCaptureRetarget(const Retarget& retarget) override;
  void checkCaptureSize(const std::string& after);
  void checkPoolCapture(const std::shared_ptr<HostCapturePort>& capture);
  static Task<void> runCaptureRetarget(std::weak_ptr<SessionCaptureManager> weak, int generation);
  static Task<void> performCaptureRetarget(std::weak_ptr<SessionCaptureManager> weak, Retarget request);
  void finishCaptureRetargetRunner(int generation);
  void dropCaptureRetargets() override;

  // ---------------------------------------------------------------- front window
  // (session_capture_manager_front_window.cpp)
  void frontWindowDisplay(const std::string& bundleID, HostClientID client, double timeLimit) override;
  void endFrontWindowWatch(HostClientID client);
  std::shared_ptr<FrontWindowLocator> frontWindows() const { return env_.frontWindows; }

  // ---------------------------------------------------------------- desks
  // (session_capture_manager_desks.cpp)
  void openDesk(const DeskOpenRequest& request, HostClientID client) override;
  const HostDesk* desk(HostClientID owner, std::uint16_t number) const;
  void closeDesk(HostClientID owner, std::uint16_t number, const std::string& reason, bool tellOwner) override;
  void closeDesk(HostClientID pipelineID, const std::string& reason, bool tellOwner);
  void closeDesks(HostClientID owner, const std::string& reason, bool tellOwner) override;
  void deskPipelineFailed(HostClientID pipelineID, const std::string& reason);
  void handleDeskScoped(const TavrelMessage& message, HostClientID client, std::uint16_t desk) override;
  // After a desk opened or closed, a stream hold ended or a waiting viewer was answered.
  void viewerRefresh();

  // ---------------------------------------------------------------- Fill the Screen
  // (session_capture_manager_fit.cpp)
  void holdStreamForFit(HostClientID client, const std::string& reason) override;
  std::uint64_t takeFitStreamHoldToken(HostClientID client) override;
  static Task<void> armFitStreamHoldTimeout(std::weak_ptr<SessionCaptureManager> weak, HostClientID client,
                                            std::uint64_t token);
  void releaseFitStreamHold(HostClientID client, const std::string& reason) override;
  void releaseAllFitStreamHolds(const std::string& reason) override;
  Task<void> enterFitScreen(HostClientID client, double pixelWidth, double pixelHeight, double startedAt) override;
  Task<void> leaveFitScreen(HostClientID client, double startedAt) override;
  Task<void> leaveFitScreenAfterPeerDrop(HostClientID client) override;
  void releaseFitScreenForNewerDial(HostClientID older) override;
  void settleFitScreenAfterPeerDrop(HostClientID client, bool owner, bool onlyThisDevice) override;
  bool parkLingeringDisplayForViewer(HostClientID client) override;
  Task<void> suspendCaptureForDisplayChange(std::string reason);
  void resumeCaptureAfterDisplayChange(const std::string& reason);
  void releaseHeldFitScreenRequest(HostClientID client) override;
  std::vector<HostClientID> resumeAfterAddedDisplaysSettle() override;
  void startParkLingeringDisplay() override;
  void fitScreenDisplaced(HostClientID peer, const std::string& byDevice) override;
  void fitScreenEnded(HostClientID owner, std::optional<std::uint32_t> previousPin,
                      std::optional<std::string> reason, std::uint32_t endedDisplay) override;
  void rememberDisplacedPin() override;
  // The release steps of a leave or park with nothing for capture to follow.
  struct ReleaseSteps {
    bool frameHold = false;
    bool fadeIn = false;
    bool streamHolds = false;
    bool heldChange = false;
  };
  void releaseAfterFit(ReleaseSteps steps);
  // Hands every held request back, from a snapshot.
  void releaseEveryHeldFitScreenRequest();
  // Asks Fill the Screen to park the client's display as it leaves; none when the session went
  // away meanwhile.
  Task<std::optional<FitScreenSession::ParkOutcome>> parkFitScreenForLeave(HostClientID client);

  // ---------------------------------------------------------------- client departure
  // (session_capture_manager_departure.cpp)
  void armDeviceGraceWatch() override;
  void departedCaptureStop(std::shared_ptr<HostCapturePort> capture) override;
  void refreshLinkProbes() override;
  void updateLocalActivityWatch();

  // ---------------------------------------------------------------- added displays
  // (session_capture_manager_added.cpp)
  std::vector<std::shared_ptr<HostCaptureSurfacePort>> holdCaptureFrames() override;
  // Another display change is under way; a change of added displays waits for it.
  bool displayChangeInProgress() override;
  void refuseAddDisplay(HostClientID client, const AddDisplayRequest& request, const std::string& reason) override;
  Task<void> handleAddDisplay(AddDisplayRequest request, std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                              HostClientID client) override;
  Task<void> handleReshapeDisplay(std::uint16_t number, VirtualDisplayShape shape,
                                  HostClientID client) override;
  Task<void> handleRemoveDisplay(std::uint16_t number, HostClientID client) override;
  Task<void> handleArrangeDisplays(std::vector<DisplayPlacement> placements, std::uint32_t mainDisplayID,
                                   HostClientID client) override;
  Task<void> arrangeAddedDisplays(std::vector<DisplayPlacement> placements, std::uint32_t mainDisplayID,
                                  std::string deviceName);
  void arrangeDisplaysAtThisMac(const std::vector<DisplayPlacement>& placements, std::uint32_t mainDisplayID) override;
  void updateAddedDisplayWatchers() override;
  bool bringAddedDisplayOutOfMirror(std::uint32_t displayID) override;
  void closeDesks(const std::shared_ptr<HostCapturePort>& capture, const std::string& reason);

  // ---------------------------------------------------------------- pool check
  // (session_capture_manager_pool.cpp)
  static Task<void> verifyPoolCapture(std::weak_ptr<SessionCaptureManager> weak,
                                      std::weak_ptr<HostCapturePort> capture, std::uint32_t displayID);
  void requestPoolRebuild(std::uint32_t displayID);
  Task<void> rebuildPoolDisplays();

  // ---------------------------------------------------------------- display entries, give-back
  // (session_capture_manager_entries.cpp)
  std::vector<MacDisplayEntry> macDisplays(std::optional<HostClientID> client) override;
  std::optional<Size> displayShapes(const std::vector<MacDisplayEntry>& entries) override;
  // The name listed for a screen; records the Mac's own screens' names and sizes.
  std::string displayName(const DisplayScreen& screen, std::uint32_t displayID);
  AddedDisplayRow addedDisplayRow(const AddedDisplays::Display& display) override;
  void refreshSpareDisplayRows() override;
  Task<void> removeAddedDisplayFromMenuBar(AddedDisplayRow row);
  void removeAllNowAtMac() override;
  void giveDisplaysBackToLocalUser() override;
  bool hasRecentAuthorisedDevice() override;

  // ---------------------------------------------------------------- questions
  static bool isActiveViewer(const HostClientPipelinePort& pipeline) { return pipeline.snapshot().isActiveViewer(); }
  static bool watches(const HostClientPipelinePort& pipeline) {
    const PipelineState state = pipeline.snapshot();
    return state.isActiveViewer() || state.streamingActive || state.streamingStartInFlight;
  }
  bool hasActiveViewer(const HostCapturePort& capture);
  bool isWatched(const HostCapturePort& capture);
  // The capture is still the `sideCaptures` entry of its fixed display.
  bool isCurrentSideCapture(const HostCapturePort& capture);
  std::shared_ptr<HostCapturePort> sideCaptureOf(const HostCaptureSurfacePort& surface);
  // The online displays in the platform's order, mirrors included.
  std::vector<std::uint32_t> onlineInPlatformOrder() const;
  double wallNow() const { return env_.mainActor->clock().wallNow(); }
  // The session's context, while the session exists.
  std::shared_ptr<CaptureManagerContext> service() const { return service_.lock(); }

  // ---------------------------------------------------------------- state it owns
  // Between the sleep notice and the wake (or the guard that finds the Mac never slept).
  bool isGoingToSleep() const { return isGoingToSleep_; }
  // When the sleep notice came: wall and uptime seconds.
  std::optional<std::pair<double, double>> willSleepAt() const { return willSleepAt_; }
  // The guards of the rebuild of every added display.
  struct PoolRebuildGuard {
    bool running = false;
    std::optional<double> lastAt;  // wall seconds
    bool didNotMend = false;
    bool operator==(const PoolRebuildGuard&) const = default;
  };
  PoolRebuildGuard poolRebuildGuard() const {
    return {rebuildingEveryDisplay_, lastRebuildEveryDisplay_, rebuildDidNotMend_};
  }
  void setPoolRebuildGuard(const PoolRebuildGuard& guard);
  // The retarget runner: the request waiting for it and the runner's own state.
  std::optional<Retarget> pendingCaptureRetarget() const { return pendingCaptureRetarget_; }
  struct DisplaySwitch {
    bool running = false;
    std::optional<double> startedAt;  // wall seconds
    int generation = 0;
    bool operator==(const DisplaySwitch&) const = default;
  };
  DisplaySwitch displaySwitch() const {
    return {displaySwitchTask_ != nullptr, displaySwitchStartedAt_, displaySwitchGeneration_};
  }
  // When the running retarget counts as started, for its stall check.
  void setDisplaySwitchStartedAt(std::optional<double> startedAt);
  // The headless stand-in display is being built.
  bool standInBuildInFlight() const { return standInBuildInFlight_; }
  // A give-back of the added displays to the person at this Mac waits in the change queue.
  bool addedDisplayGiveBackQueued() const { return addedDisplayGiveBackQueued_; }
  // The names this Mac's own screens were last listed under.
  const std::map<std::uint32_t, std::string>& macOwnScreenNames() const { return macOwnScreenNames_; }
  std::map<std::uint32_t, std::shared_ptr<HostCapturePort>> sideCaptures() const override { return sideCaptures_; }
  bool captureSuspendedForDisplayChange() const override { return captureSuspendedForDisplayChange_; }
  // Holds or frees every capture start, as a display change would.
  void setCaptureSuspendedForDisplayChange(bool suspended);
  // The online displays as last handled, in the platform's order.
  const std::vector<std::uint32_t>& lastKnownOnlineDisplayIDs() const { return lastKnownOnlineDisplayIDs_; }
  void setLastKnownOnlineDisplayIDs(std::vector<std::uint32_t> online);
  std::optional<std::uint32_t> pinnedCaptureDisplayID() const override { return pinnedCaptureDisplayID_; }
  void setPinnedCaptureDisplayID(std::optional<std::uint32_t> displayID) override {
    pinnedCaptureDisplayID_ = displayID;
  }
  std::optional<std::uint32_t> displacedPinnedDisplayID() const override { return displacedPinnedDisplayID_; }
  void setDisplacedPinnedDisplayID(std::optional<std::uint32_t> displayID) override {
    displacedPinnedDisplayID_ = displayID;
  }
  bool isDisplayParametersChangeHeld() const override { return heldDisplayParametersChange_; }
  bool takeHeldDisplayParametersChange() override { return std::exchange(heldDisplayParametersChange_, false); }

  // ---------------------------------------------------------------- per-client state it owns
  const std::map<HostClientID, std::shared_ptr<HostCapturePort>>& clientSideCaptures() const override {
    return clientSideCaptures_;
  }
  std::shared_ptr<HostCapturePort> takeClientSideCapture(HostClientID client) override;
  const std::map<HostClientID, HostDesk>& desks() const override { return desks_; }
  void forgetNoDisplayRetries(HostClientID client) override { noDisplayRetry_.erase(client); }
  // Pipelines whose capture start waits for the wake.
  const std::set<HostClientID>& startsOwedToWake() const { return pipelinesOwedStartAtWake_; }
  void forgetStartOwedToWake(HostClientID client) override { pipelinesOwedStartAtWake_.erase(client); }
  const std::vector<HostClientID>& fitEntersInFlight() const override { return fitEntersInFlight_; }
  void noteFitEnterStarted(HostClientID client) override { fitEntersInFlight_.push_back(client); }
  // The client's Fill the Screen enter answered: it no longer counts as in flight.
  void fitEnterAnswered(HostClientID client);
  // The viewer's stream waits until the added displays settle.
  void waitForAddedDisplays(HostClientID viewer) { viewersWaitingOnAddedDisplays_.insert(viewer); }
  const std::set<HostClientID>& viewersWaitingOnAddedDisplays() const { return viewersWaitingOnAddedDisplays_; }
  void renewFitStreamHoldToken(HostClientID client) override {
    fitStreamHoldTokens_[client] = ++nextFitStreamHoldToken_;
  }
  // The client's current stream-hold token; none when it holds none.
  std::optional<std::uint64_t> fitStreamHoldToken(HostClientID client) const;
  void forgetFitStreamHold(HostClientID client) override;

  explicit SessionCaptureManager(Environment environment);

 private:
  // The client's name for the logs and notices, or `fallback`.
  std::string deviceName(const CaptureManagerContext& service, HostClientID client, const std::string& fallback) const;
  std::optional<std::string> deviceKey(const CaptureManagerContext& service, HostClientID client) const;
  static Task<void> runSideRestart(std::weak_ptr<SessionCaptureManager> weak,
                                   std::shared_ptr<HostCapturePort> capture, std::string reason);
  static Task<void> runHeadlessBuild(std::weak_ptr<SessionCaptureManager> weak, std::string reason);
  void reportStartFailure(CaptureManagerContext& service, const CaptureFailure& failure);
  void stopSurfaceAndOverlay(CaptureManagerContext& service);
  std::weak_ptr<SessionCaptureManager> weakSelf() { return weak_from_this(); }
  Executor& main() const { return *env_.mainActor; }

  Environment env_;
  std::weak_ptr<CaptureManagerContext> service_;
  // Front-window watches running per client.
  std::map<HostClientID, int> frontWindowWatches_;

  // Sleep and wake.
  bool isGoingToSleep_ = false;
  // Tells a sleep guard whether a newer notice replaced its own.
  int sleepLatchSerial_ = 0;
  std::optional<std::pair<double, double>> willSleepAt_;
  // Capture failures per device key, for the four-in-a-minute stop.
  std::map<std::string, std::vector<double>> captureFailureTimes_;
  // When each display was last brought out of a mirror.
  std::map<std::uint32_t, double> lastMirrorEscape_;
  // The rebuild of every added display.
  bool rebuildingEveryDisplay_ = false;
  std::optional<double> lastRebuildEveryDisplay_;
  bool rebuildDidNotMend_ = false;
  // Capture retargets: one runner at a time takes the newest waiting request.
  std::optional<Retarget> pendingCaptureRetarget_;
  std::shared_ptr<TaskHandle> displaySwitchTask_;
  std::optional<double> displaySwitchStartedAt_;
  // Tells a finishing runner whether a fresh one replaced it.
  int displaySwitchGeneration_ = 0;
  bool standInBuildInFlight_ = false;
  bool addedDisplayGiveBackQueued_ = false;
  // This Mac's own screens as last seen, to list them by name and shape while they are off.
  std::map<std::uint32_t, std::string> macOwnScreenNames_;
  std::map<std::uint32_t, Size> macOwnScreenShapes_;
  // The captures of single displays, each made for a display a client chose.
  std::map<std::uint32_t, std::shared_ptr<HostCapturePort>> sideCaptures_;
  bool captureSuspendedForDisplayChange_ = false;
  std::vector<std::uint32_t> lastKnownOnlineDisplayIDs_;
  std::optional<std::uint32_t> pinnedCaptureDisplayID_;
  std::optional<std::uint32_t> displacedPinnedDisplayID_;
  bool heldDisplayParametersChange_ = false;

  // Per client.
  std::map<HostClientID, std::shared_ptr<HostCapturePort>> clientSideCaptures_;
  // By desk pipeline.
  std::map<HostClientID, HostDesk> desks_;
  // Attempts and the time of the last, for the retry of a capture that found no display.
  std::map<HostClientID, std::pair<int, double>> noDisplayRetry_;
  std::set<HostClientID> pipelinesOwedStartAtWake_;
  std::vector<HostClientID> fitEntersInFlight_;
  std::set<HostClientID> viewersWaitingOnAddedDisplays_;
  // Tells a stream hold's timeout whether a newer hold replaced its own.
  std::map<HostClientID, std::uint64_t> fitStreamHoldTokens_;
  std::uint64_t nextFitStreamHoldToken_ = 0;
};

}  // namespace tavrel

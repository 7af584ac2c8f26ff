#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "host/session/host_client_id.h"
#include "host/session/neighbours/capture_management.h"
#include "host/session/neighbours/capture_services.h"
#include "host/session/neighbours/desktop_services.h"
#include "host/session/neighbours/display_services.h"

namespace tavrel {

class DisplayRegistry;
class HostSessionService;

// Decides which capture feeds which client and keeps the captures matched to the clients, the
// displays and the power state: starts (held while a display change settles), the 5 s linger
// before a stop, failures and their retries, background pause, frame rates and the cursor in
// the picture, display changes, sleep and wake, and the display lists the clients see.
//
// It works on the session service's capture tables (pinnedCapture, sideCaptures,
// peerSideCapture, desks ...) and holds the service weakly: once the service is gone every
// operation and every pending work item does nothing. Main actor only.
class SessionCaptureManager final : public neighbour::SessionCaptureManagement,
                                    public std::enable_shared_from_this<SessionCaptureManager> {
 public:
  struct Environment {
    Executor* mainActor = nullptr;
    DisplayRegistry* displays = nullptr;  // the screens; none answers no screen
    std::shared_ptr<neighbour::HostPowerControl> power;
    std::shared_ptr<neighbour::VirtualDisplayPool> pool;
    // A surface and a backdrop cache for a further display's capture.
    std::function<std::shared_ptr<neighbour::HostCaptureSurface>()> makeSurface;
    std::function<std::shared_ptr<neighbour::HostBackdropCache>()> makeBackdropCache;
    // Sets a further surface's frame closures (the fan-out to its pipelines); its failure
    // closure is set here.
    std::function<void(const std::shared_ptr<neighbour::HostCaptureSurface>&)> wireSurface;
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

  static std::shared_ptr<SessionCaptureManager> make(Environment environment);
  // The service this manager works for; set once, right after the service is made.
  void attach(std::weak_ptr<HostSessionService> service) override;

  // ---------------------------------------------------------------- captures for clients
  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> pipelinesServedBy(
      const neighbour::HostCapture& capture) override;
  std::shared_ptr<neighbour::HostCapture> makeSideCapture(std::uint32_t displayID, const std::string& reason);
  // Starts the shared capture, for a client or for nobody in particular. Throws nothing: a
  // failure comes back as the result.
  Task<neighbour::CaptureStartResult> startPinnedCapture(std::optional<HostClientID> client);
  Task<void> startCapture(HostClientID client) override;
  Task<void> warmStartCapture(HostClientID client);
  Task<neighbour::CaptureStartResult> startCaptureAfterWait(std::shared_ptr<neighbour::HostCapture> capture);
  Task<bool> waitForCaptureStartWindow(std::shared_ptr<neighbour::HostCapture> capture);
  // A pipeline asks for its capture.
  Task<neighbour::CaptureStartResult> ensureCapture(HostClientID pipelineID) override;
  Task<void> startCaptureWithRetry(std::shared_ptr<neighbour::HostCapture> capture, std::string reason);
  void scheduleSurfaceStop(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& reason) override;
  void finishSurfaceLinger(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& reason);
  void dropSideCaptureIfUnwatched(const std::shared_ptr<neighbour::HostCapture>& capture);
  // Moves a client onto another capture (the pinned one or a display's).
  void moveClient(HostClientID client, const std::shared_ptr<neighbour::HostCapture>& target,
                  const std::string& reason);

  // ---------------------------------------------------------------- failures and retries
  void handlePipelineFailure(HostClientID client, const std::string& reason,
                             const std::optional<neighbour::CaptureFailure>& error) override;
  void tellNoDisplayAndStop(HostClientID client, bool lidClosed);
  void retryCaptureAfterNoDisplay(HostClientID client, const std::string& reason);
  int recordCaptureFailure(HostClientID client);
  // `surface` none: the shared surface.
  void handleSurfaceFailure(const std::string& text, const std::shared_ptr<neighbour::HostCaptureSurface>& surface);
  void restartSideCapture(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& reason);
  void scheduleCaptureRestartRetry(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& reason);
  void runCaptureRestartRetry(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& origin,
                              int attempt);

  // ---------------------------------------------------------------- viewers, rates, cursor
  void updateViewerActivity() override;
  void updateCaptureFrameRates(std::optional<HostClientID> starting) override;
  void updateCaptureFrameRate(const std::shared_ptr<neighbour::HostCapture>& capture);
  void handleDataSaverModeChanged(DataSaverMode mode, HostClientID client);
  void updateCaptureCursor(const std::shared_ptr<neighbour::HostCapture>& capture,
                           const std::set<HostClientID>& candidates);
  // Every capture's cursor decision, the shared capture first.
  void updateCaptureCursors() override;
  std::set<HostClientID> cursorCandidates(const neighbour::HostCapture& capture);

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

  // ---------------------------------------------------------------- the later parts' entries
  // Kept small here: the retarget runner, desks, Fill the Screen and added displays build on
  // them.
  void queueCaptureRetarget(const Retarget& retarget) override;
  std::vector<std::shared_ptr<neighbour::HostCaptureSurface>> holdCaptureFrames() override;
  bool displayChangeInProgress() override;
  void rememberDisplacedPin() override;
  std::vector<MacDisplayEntry> macDisplays(std::optional<HostClientID> client) override;
  std::optional<Size> displayShapes(const std::vector<MacDisplayEntry>& entries) override;
  AddedDisplayRow addedDisplayRow(const neighbour::AddedDisplays::Display& display) override;
  void updateAddedDisplayWatchers() override {}
  std::vector<HostClientID> resumeAfterAddedDisplaysSettle() override { return {}; }
  void releaseHeldFitScreenRequest(HostClientID) override {}
  void handleDeskScoped(const TavrelMessage&, HostClientID, std::uint16_t) override {}
  void closeDesks(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& reason);
  void checkCaptureSize(const std::string&) {}
  void checkPoolCapture(const std::shared_ptr<neighbour::HostCapture>&) {}

  // ---------------------------------------------------------------- questions
  static bool isActiveViewer(const neighbour::HostClientPipeline& pipeline) {
    return pipeline.viewerActive && pipeline.hasVideoRoute;
  }
  static bool watches(const neighbour::HostClientPipeline& pipeline) {
    return isActiveViewer(pipeline) || pipeline.streamingActive || pipeline.streamingStartInFlight;
  }
  bool hasActiveViewer(const neighbour::HostCapture& capture);
  bool isWatched(const neighbour::HostCapture& capture);
  // The capture is still the `sideCaptures` entry of its fixed display.
  bool isCurrentSideCapture(const neighbour::HostCapture& capture);
  std::shared_ptr<neighbour::HostCapture> sideCaptureOf(const neighbour::HostCaptureSurface& surface);
  // The online displays in the platform's order, mirrors included.
  std::vector<std::uint32_t> onlineInPlatformOrder() const;
  // The service, when it still exists.
  std::shared_ptr<HostSessionService> service() const { return service_.lock(); }

  explicit SessionCaptureManager(Environment environment);

 private:
  static Task<void> runRetarget(std::weak_ptr<SessionCaptureManager> weak);
  static Task<void> runSideRestart(std::weak_ptr<SessionCaptureManager> weak,
                                   std::shared_ptr<neighbour::HostCapture> capture, std::string reason);
  static Task<void> runHeadlessBuild(std::weak_ptr<SessionCaptureManager> weak, std::string reason);
  void reportStartFailure(HostSessionService& service, const neighbour::CaptureFailure& failure);
  void stopSurfaceAndOverlay(HostSessionService& service);
  std::weak_ptr<SessionCaptureManager> weakSelf() { return weak_from_this(); }
  Executor& main() const { return *env_.mainActor; }

  Environment env_;
  std::weak_ptr<HostSessionService> service_;
};

}  // namespace tavrel

#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "core/models/video_frame_data.h"
#include "host/app/host_backends.h"
#include "host/ports/session_neighbour_factory.h"
#include "host/services/relay_push_sender.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

class HostVirtualDisplayPool;

class HostSessionService;
class UserDefaults;
class UserNotifications;
class NotificationBusMonitor;
class HttpsPoster;
class CaptureSurfaceAdapter;
class StillEncoder;
class SessionLogRecorder;

class InputInjectionNeighbour;
class OutputDimmer;
class ClientSessionHandlers;

// The services the host program's session service owns: the capture surface, the client
// pipelines, permissions, input injection and the display registry are the real ones over
// the chosen backends; the subsystems this host does not have yet are honest stand-ins that
// do nothing and say so where their interface can.
class HostNeighbourFactory final : public SessionNeighbourFactory {
 public:
  struct Environment {
    Executor& mainActor;
    QueueFactory& queues;
    UserDefaults& defaults;
    // Outlives the factory and everything it makes.
    HostBackends& backends;
    // Where connect notices go; none: they are not posted.
    std::shared_ptr<UserNotifications> notifications = nullptr;
    // The machine's power operations; none: a stand-in that says they are not available.
    std::shared_ptr<HostPowerControl> power = nullptr;
    // The run's log recorder; none: no run or session logs are written.
    std::shared_ptr<SessionLogRecorder> sessionLogRecorder = nullptr;
    // The session bus watched for this computer's notifications; none, or a bus that cannot be
    // watched: notifications stay here.
    std::shared_ptr<NotificationBusMonitor> notificationMonitor = nullptr;
    // Where the recorded notifications are kept; empty: the store of the data folder.
    std::filesystem::path notificationStoreFile = {};
    // The push relay's client and address; no client: nothing is pushed.
    std::shared_ptr<HttpsPoster> pushPoster = nullptr;
    RelayPushSender::Settings push = {};
    // Opens the windows; none: the terminal stands in and logs each request.
    std::shared_ptr<HostWindowPresenter> windowPresenter = nullptr;
  };

  explicit HostNeighbourFactory(Environment environment);
  ~HostNeighbourFactory() override;

  // Set once, after the session service is made: the pipelines read its per-client state.
  void bind(std::weak_ptr<HostSessionService> service);
  // Where a client's encoded frames go (the encoder's output thread); set once before hosting.

  std::shared_ptr<HostLockStateMonitor> makeLockMonitor() override;
  std::shared_ptr<HostFrontmostAppMonitor> makeFrontmostApps() override;
  std::shared_ptr<HostMenuBarService> makeMenuBar() override;
  std::shared_ptr<HostWindowActionsPort> makeWindowActions() override;
  std::shared_ptr<HostAppActions> makeAppActions() override;
  std::shared_ptr<HostCursorService> makeCursorService() override;
  std::shared_ptr<PermissionServicePort> makePermissions() override;
  std::shared_ptr<HostCaptureSurfacePort> makeSurface() override;
  std::shared_ptr<HostBackdropCache> makeBackdropCache() override;
  std::shared_ptr<CaptureRegionOverlayService> makeOverlay() override;
  std::shared_ptr<CurtainOverlayService> makeCurtain() override;
  std::shared_ptr<FitScreenNoticeService> makeFitScreenNotice() override;
  std::shared_ptr<HostLocalInputLock> makeLocalInputLock() override;
  std::shared_ptr<ClipboardSyncServicePort> makeClipboardSync() override;
  std::shared_ptr<FileDropService> makeFileDrop() override;
  std::shared_ptr<HostClientLogCollector> makeClientLogs() override;
  std::shared_ptr<HostFileSendServicePort> makeFileSend() override;
  std::shared_ptr<HostClipboardMirrorLane> makeClipboardMirrorLane() override;
  std::shared_ptr<TextInputFocusServicePort> makeTextFocus() override;
  std::shared_ptr<FitScreenSession> makeFitScreen() override;
  std::shared_ptr<HeadlessDisplay> makeHeadlessDisplay() override;
  std::shared_ptr<HostDisplayFade> makeDisplayFade() override;
  std::shared_ptr<HostAudioService> makeAudio() override;
  std::shared_ptr<HostMicService> makeMicService() override;
  std::shared_ptr<HostMicSink> makeMicSink() override;
  std::shared_ptr<HostCameraService> makeCameraService() override;
  std::shared_ptr<HostCameraSink> makeCameraSink() override;
  std::shared_ptr<HostLocalCameraSource> makeLocalCamera() override;
  std::shared_ptr<HostLocalActivityMonitor> makeLocalActivity() override;
  std::shared_ptr<HostNotificationForwarder> makeNotificationForwarding() override;
  std::shared_ptr<HostNotificationFocusPark> makeNotificationFocusPark() override;
  std::shared_ptr<HostNotificationPushSender> makeNotificationPushSender() override;
  std::shared_ptr<SessionLogRecorderPort> makeSessionLogs() override;

  std::shared_ptr<AddedDisplays> makeAddedDisplays() override;
  std::shared_ptr<HostContextMenuService> makeContextMenus(HostContextMenuArm& arm) override;
  std::shared_ptr<HostClientPipelinePort> makePipeline(HostClientID client,
                                                              PipelineClosures closures) override;

  std::shared_ptr<VirtualDisplayPool> virtualDisplayPool() override { return pool_; }
  std::shared_ptr<DisplaySystem> displaySystem() override { return displaySystem_; }
  std::shared_ptr<HostMicDefaultInput> micDefaultInput() override { return micDefaultInput_; }
  std::shared_ptr<InputInjectionServicePort> inputInjection() override;
  std::shared_ptr<HostPowerControl> power() override { return power_; }
  std::shared_ptr<SystemNotificationCenters> notificationCenters() override { return centers_; }
  std::shared_ptr<HostStatusPresentation> statusPresentation() override { return presentation_; }
  std::shared_ptr<HostWindowPresenter> windowPresenter() override { return windowPresenter_; }
  std::shared_ptr<SessionCaptureManagement> captureManagement() override { return captureManagement_; }
  std::shared_ptr<ClientSessionHandlersPort> clientSessionHandlers() override;

 private:
  Environment env_;
  std::weak_ptr<HostSessionService> service_;
  std::unique_ptr<SerialExecutor> injectQueue_;
  std::unique_ptr<SerialExecutor> pasteQueue_;
  std::shared_ptr<CaptureSurfaceAdapter> newSurface();
  // The curtain's and the display fade's darkening; none without the displays' tables.
  std::shared_ptr<OutputDimmer> dimmer();
  void wireWindowActions();
  void wireApprovals();
  void wireConnectNotices();
  void wireDiagnosticsExport();

  std::shared_ptr<StillEncoder> stillEncoder_;
  std::shared_ptr<CaptureSurfaceAdapter> surface_;
  std::shared_ptr<InputInjectionNeighbour> input_;
  std::shared_ptr<HostWindowActionsPort> windowActions_;
  std::shared_ptr<ClientSessionHandlers> handlers_;
  // The host's own displays, when the backends can make them; none answers them unavailable.
  std::shared_ptr<HostVirtualDisplayPool> hostPool_;
  std::shared_ptr<VirtualDisplayService> arrangement_;
  std::shared_ptr<VirtualDisplayPool> pool_;
  std::shared_ptr<DisplaySystem> displaySystem_;
  std::shared_ptr<HostMicDefaultInput> micDefaultInput_;
  std::shared_ptr<HostPowerControl> power_;
  std::shared_ptr<SystemNotificationCenters> centers_;
  std::shared_ptr<HostStatusPresentation> presentation_;
  std::shared_ptr<HostWindowPresenter> windowPresenter_;
  std::shared_ptr<SessionCaptureManager> captureManagement_;
  std::shared_ptr<OutputDimmer> dimmer_;
  // Our camera in the camera graph, published the first time a camera service asks for it.
  std::shared_ptr<VirtualCameraNode> virtualCamera();
  bool cameraPublishTried_ = false;
  std::shared_ptr<VirtualCameraNode> virtualCamera_;
};

}  // namespace tavrel

#pragma once

#include <functional>
#include <memory>

#include "base/executor.h"
#include "core/models/video_frame_data.h"
#include "host/app/host_backends.h"
#include "host/session/neighbours/session_neighbour_factory.h"
#include "host/session/session_capture_manager.h"

namespace tavrel {

class HostSessionService;
class UserDefaults;
class UserNotifications;
class CaptureSurfaceAdapter;

class InputInjectionNeighbour;
class ClientSessions;

// The services the host program's session service owns: the capture surface, the client
// pipelines, permissions, input injection and the display registry are the real ones over
// the chosen backends; the subsystems this host does not have yet are honest stand-ins that
// do nothing and say so where their interface can.
class HostNeighbourFactory final : public neighbour::SessionNeighbourFactory {
 public:
  struct Environment {
    Executor& mainActor;
    QueueFactory& queues;
    UserDefaults& defaults;
    // Outlives the factory and everything it makes.
    HostBackends& backends;
    // Where connect notices go; none: they are not posted.
    std::shared_ptr<UserNotifications> notifications = nullptr;
  };

  explicit HostNeighbourFactory(Environment environment);
  ~HostNeighbourFactory() override;

  // Set once, after the session service is made: the pipelines read its per-client state.
  void bind(std::weak_ptr<HostSessionService> service);
  // Where a client's encoded frames go (the encoder's output thread); set once before hosting.

  std::shared_ptr<neighbour::HostLockStateMonitor> makeLockMonitor() override;
  std::shared_ptr<neighbour::HostFrontmostAppMonitor> makeFrontmostApps() override;
  std::shared_ptr<neighbour::HostMenuBarService> makeMenuBar() override;
  std::shared_ptr<neighbour::HostWindowActions> makeWindowActions() override;
  std::shared_ptr<neighbour::HostAppActions> makeAppActions() override;
  std::shared_ptr<neighbour::HostCursorService> makeCursorService() override;
  std::shared_ptr<neighbour::PermissionService> makePermissions() override;
  std::shared_ptr<neighbour::HostCaptureSurface> makeSurface() override;
  std::shared_ptr<neighbour::HostBackdropCache> makeBackdropCache() override;
  std::shared_ptr<neighbour::CaptureRegionOverlayService> makeOverlay() override;
  std::shared_ptr<neighbour::CurtainOverlayService> makeCurtain() override;
  std::shared_ptr<neighbour::FitScreenNoticeService> makeFitScreenNotice() override;
  std::shared_ptr<neighbour::HostLocalInputLock> makeLocalInputLock() override;
  std::shared_ptr<neighbour::ClipboardSyncService> makeClipboardSync() override;
  std::shared_ptr<neighbour::FileDropService> makeFileDrop() override;
  std::shared_ptr<neighbour::HostClientLogCollector> makeClientLogs() override;
  std::shared_ptr<neighbour::HostFileSendService> makeFileSend() override;
  std::shared_ptr<neighbour::HostClipboardMirrorLane> makeClipboardMirrorLane() override;
  std::shared_ptr<neighbour::TextInputFocusService> makeTextFocus() override;
  std::shared_ptr<neighbour::FitScreenSession> makeFitScreen() override;
  std::shared_ptr<neighbour::HeadlessDisplay> makeHeadlessDisplay() override;
  std::shared_ptr<neighbour::HostDisplayFade> makeDisplayFade() override;
  std::shared_ptr<neighbour::HostAudioService> makeAudio() override;
  std::shared_ptr<neighbour::HostMicService> makeMicService() override;
  std::shared_ptr<neighbour::HostMicSink> makeMicSink() override;
  std::shared_ptr<neighbour::HostCameraService> makeCameraService() override;
  std::shared_ptr<neighbour::HostCameraSink> makeCameraSink() override;
  std::shared_ptr<neighbour::HostLocalCameraSource> makeLocalCamera() override;
  std::shared_ptr<neighbour::HostLocalActivityMonitor> makeLocalActivity() override;
  std::shared_ptr<neighbour::HostNotificationForwarder> makeNotificationForwarding() override;
  std::shared_ptr<neighbour::HostNotificationFocusPark> makeNotificationFocusPark() override;
  std::shared_ptr<neighbour::HostNotificationPushSender> makeNotificationPushSender() override;
  std::shared_ptr<neighbour::SessionLogRecorder> makeSessionLogs() override;

  std::shared_ptr<neighbour::AddedDisplays> makeAddedDisplays() override;
  std::shared_ptr<neighbour::HostContextMenuService> makeContextMenus(neighbour::HostContextMenuArm& arm) override;
  std::shared_ptr<neighbour::HostClientPipeline> makePipeline(HostClientID client,
                                                              neighbour::PipelineClosures closures) override;

  std::shared_ptr<neighbour::VirtualDisplayPool> virtualDisplayPool() override { return pool_; }
  std::shared_ptr<neighbour::DisplaySystem> displaySystem() override { return displaySystem_; }
  std::shared_ptr<neighbour::HostMicDefaultInput> micDefaultInput() override { return micDefaultInput_; }
  std::shared_ptr<neighbour::InputInjectionService> inputInjection() override;
  std::shared_ptr<neighbour::HostPowerControl> power() override { return power_; }
  std::shared_ptr<neighbour::SystemNotificationCenters> notificationCenters() override { return centers_; }
  std::shared_ptr<neighbour::HostStatusPresentation> statusPresentation() override { return presentation_; }
  std::shared_ptr<neighbour::HostWindowPresenter> windowPresenter() override { return windowPresenter_; }
  std::shared_ptr<neighbour::SessionCaptureManagement> captureManagement() override { return captureManagement_; }
  std::shared_ptr<neighbour::ClientSessionHandlers> clientSessionHandlers() override;

 private:
  Environment env_;
  std::weak_ptr<HostSessionService> service_;
  std::unique_ptr<SerialExecutor> injectQueue_;
  std::unique_ptr<SerialExecutor> pasteQueue_;
  std::shared_ptr<CaptureSurfaceAdapter> newSurface();
  void wireWindowActions();
  void wireApprovals();
  void wireConnectNotices();

  std::shared_ptr<CaptureSurfaceAdapter> surface_;
  std::shared_ptr<InputInjectionNeighbour> input_;
  std::shared_ptr<neighbour::HostWindowActions> windowActions_;
  std::shared_ptr<ClientSessions> handlers_;
  std::shared_ptr<neighbour::VirtualDisplayPool> pool_;
  std::shared_ptr<neighbour::DisplaySystem> displaySystem_;
  std::shared_ptr<neighbour::HostMicDefaultInput> micDefaultInput_;
  std::shared_ptr<neighbour::HostPowerControl> power_;
  std::shared_ptr<neighbour::SystemNotificationCenters> centers_;
  std::shared_ptr<neighbour::HostStatusPresentation> presentation_;
  std::shared_ptr<neighbour::HostWindowPresenter> windowPresenter_;
  std::shared_ptr<SessionCaptureManager> captureManagement_;
};

}  // namespace tavrel

#pragma once

// Makes the services the session service owns, in the order its initialiser asks for them,
// and hands out the process-wide ones.

#include <memory>

#include "host/ports/host_client_id.h"
#include "host/ports/capture_management.h"
#include "host/ports/capture_services.h"
#include "host/ports/client_services.h"
#include "host/ports/client_session_handlers_port.h"
#include "host/ports/desktop_services.h"
#include "host/ports/display_services.h"
#include "host/ports/input_services.h"
#include "host/ports/media_services.h"
#include "host/ports/presence_services.h"

namespace tavrel {

class SessionNeighbourFactory {
 public:
  virtual ~SessionNeighbourFactory() = default;

  virtual std::shared_ptr<HostLockStateMonitor> makeLockMonitor() = 0;
  virtual std::shared_ptr<HostFrontmostAppMonitor> makeFrontmostApps() = 0;
  virtual std::shared_ptr<HostMenuBarService> makeMenuBar() = 0;
  virtual std::shared_ptr<HostWindowActionsPort> makeWindowActions() = 0;
  virtual std::shared_ptr<HostAppActions> makeAppActions() = 0;
  virtual std::shared_ptr<HostCursorService> makeCursorService() = 0;
  virtual std::shared_ptr<PermissionServicePort> makePermissions() = 0;
  virtual std::shared_ptr<HostCaptureSurfacePort> makeSurface() = 0;
  virtual std::shared_ptr<HostBackdropCache> makeBackdropCache() = 0;
  virtual std::shared_ptr<CaptureRegionOverlayService> makeOverlay() = 0;
  virtual std::shared_ptr<CurtainOverlayService> makeCurtain() = 0;
  virtual std::shared_ptr<FitScreenNoticeService> makeFitScreenNotice() = 0;
  virtual std::shared_ptr<HostLocalInputLock> makeLocalInputLock() = 0;
  virtual std::shared_ptr<ClipboardSyncServicePort> makeClipboardSync() = 0;
  virtual std::shared_ptr<FileDropService> makeFileDrop() = 0;
  virtual std::shared_ptr<HostClientLogCollector> makeClientLogs() = 0;
  virtual std::shared_ptr<HostFileSendServicePort> makeFileSend() = 0;
  virtual std::shared_ptr<HostClipboardMirrorLane> makeClipboardMirrorLane() = 0;
  virtual std::shared_ptr<TextInputFocusServicePort> makeTextFocus() = 0;
  virtual std::shared_ptr<FitScreenSession> makeFitScreen() = 0;
  virtual std::shared_ptr<HeadlessDisplay> makeHeadlessDisplay() = 0;
  virtual std::shared_ptr<HostDisplayFade> makeDisplayFade() = 0;
  virtual std::shared_ptr<HostAudioService> makeAudio() = 0;
  virtual std::shared_ptr<HostMicService> makeMicService() = 0;
  virtual std::shared_ptr<HostMicSink> makeMicSink() = 0;
  virtual std::shared_ptr<HostCameraService> makeCameraService() = 0;
  virtual std::shared_ptr<HostCameraSink> makeCameraSink() = 0;
  virtual std::shared_ptr<HostLocalCameraSource> makeLocalCamera() = 0;
  virtual std::shared_ptr<HostLocalActivityMonitor> makeLocalActivity() = 0;
  virtual std::shared_ptr<HostNotificationForwarder> makeNotificationForwarding() = 0;
  virtual std::shared_ptr<HostNotificationFocusPark> makeNotificationFocusPark() = 0;
  virtual std::shared_ptr<HostNotificationPushSender> makeNotificationPushSender() = 0;
  virtual std::shared_ptr<SessionLogRecorderPort> makeSessionLogs() = 0;

  // Made on first use by the session.
  virtual std::shared_ptr<AddedDisplays> makeAddedDisplays() = 0;
  virtual std::shared_ptr<HostContextMenuService> makeContextMenus(HostContextMenuArm& arm) = 0;
  virtual std::shared_ptr<HostClientPipelinePort> makePipeline(HostClientID client, PipelineClosures closures) = 0;

  // Process-wide.
  virtual std::shared_ptr<VirtualDisplayPool> virtualDisplayPool() = 0;
  virtual std::shared_ptr<DisplaySystem> displaySystem() = 0;
  virtual std::shared_ptr<HostMicDefaultInput> micDefaultInput() = 0;
  virtual std::shared_ptr<InputInjectionServicePort> inputInjection() = 0;
  virtual std::shared_ptr<HostPowerControl> power() = 0;
  virtual std::shared_ptr<SystemNotificationCenters> notificationCenters() = 0;
  virtual std::shared_ptr<HostStatusPresentation> statusPresentation() = 0;
  virtual std::shared_ptr<HostWindowPresenter> windowPresenter() = 0;
  // The session's capture and display management.
  virtual std::shared_ptr<SessionCaptureManagement> captureManagement() = 0;
  // The client session layer the session routes its events to.
  virtual std::shared_ptr<ClientSessionHandlersPort> clientSessionHandlers() = 0;
};

}  // namespace tavrel

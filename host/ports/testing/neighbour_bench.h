#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/ports/session_neighbour_factory.h"
#include "host/ports/testing/fake_capture_management.h"
#include "host/ports/testing/fake_capture_services.h"
#include "host/ports/testing/fake_client_services.h"
#include "host/ports/testing/fake_client_session_handlers.h"
#include "host/ports/testing/fake_desktop_services.h"
#include "host/ports/testing/fake_display_services.h"
#include "host/ports/testing/fake_input_services.h"
#include "host/ports/testing/fake_media_services.h"
#include "host/ports/testing/fake_presence_services.h"
#include "host/ports/testing/fake_session_transports.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

// Every neighbour of the session service as a recording fake: the factory the session builds
// its services from, the two transports, and a handle on each fake for the test. Creation
// order is recorded in `made`.
class NeighbourBench : public SessionNeighbourFactory {
 public:
  ~NeighbourBench() override;
  NeighbourBench() = default;

  std::shared_ptr<NeighbourJournal> journal = std::make_shared<NeighbourJournal>();
  std::vector<std::string> made;

  std::shared_ptr<FakeSessionLANTransport> lan = std::make_shared<FakeSessionLANTransport>(journal);
  std::shared_ptr<FakeSessionP2PTransport> p2p = std::make_shared<FakeSessionP2PTransport>(journal);

  std::shared_ptr<FakeHostLockStateMonitor> lockMonitor;
  std::shared_ptr<FakeHostFrontmostAppMonitor> frontmostApps;
  std::shared_ptr<FakeHostMenuBarService> menuBar;
  std::shared_ptr<FakeHostWindowActions> windowActions;
  std::shared_ptr<FakeHostAppActions> appActions;
  std::shared_ptr<FakeHostCursorService> cursorService;
  std::shared_ptr<FakePermissionService> permissions;
  std::shared_ptr<FakeHostCaptureSurface> surface;
  std::shared_ptr<FakeHostBackdropCache> backdropCache;
  std::shared_ptr<FakeCaptureRegionOverlayService> overlay;
  std::shared_ptr<FakeCurtainOverlayService> curtain;
  std::shared_ptr<FakeFitScreenNoticeService> fitScreenNotice;
  std::shared_ptr<FakeHostLocalInputLock> localInputLock;
  std::shared_ptr<FakeClipboardSyncService> clipboardSync;
  std::shared_ptr<FakeFileDropService> fileDrop;
  std::shared_ptr<FakeHostClientLogCollector> clientLogs;
  std::shared_ptr<FakeHostFileSendService> fileSend;
  std::shared_ptr<FakeHostClipboardMirrorLane> clipboardMirrorLane;
  std::shared_ptr<FakeTextInputFocusService> textFocus;
  std::shared_ptr<FakeFitScreenSession> fitScreen;
  std::shared_ptr<FakeHeadlessDisplay> headlessDisplay;
  std::shared_ptr<FakeHostDisplayFade> displayFade;
  std::shared_ptr<FakeHostAudioService> audio;
  std::shared_ptr<FakeHostMicService> micService;
  std::shared_ptr<FakeHostMicSink> micSink;
  std::shared_ptr<FakeHostCameraService> cameraService;
  std::shared_ptr<FakeHostCameraSink> cameraSink;
  std::shared_ptr<FakeHostLocalCameraSource> localCamera;
  std::shared_ptr<FakeHostLocalActivityMonitor> localActivity;
  std::shared_ptr<FakeHostNotificationForwarder> notificationForwarding;
  std::shared_ptr<FakeHostNotificationFocusPark> notificationFocusPark;
  std::shared_ptr<FakeHostNotificationPushSender> notificationPushSender;
  std::shared_ptr<FakeSessionLogRecorder> sessionLogs;
  std::shared_ptr<FakeAddedDisplays> addedDisplays;
  std::shared_ptr<FakeHostContextMenuService> contextMenus;
  std::map<HostClientID, std::shared_ptr<FakeHostClientPipeline>> pipelines;
  // What the session gave each pipeline to reach back into it.
  std::map<HostClientID, PipelineClosures> closures;

  std::shared_ptr<FakeVirtualDisplayPool> pool = std::make_shared<FakeVirtualDisplayPool>();
  std::shared_ptr<FakeDisplaySystem> displays = std::make_shared<FakeDisplaySystem>(journal);
  std::shared_ptr<FakeHostMicDefaultInput> micDefault = std::make_shared<FakeHostMicDefaultInput>(journal);
  std::shared_ptr<FakeInputInjectionService> input = std::make_shared<FakeInputInjectionService>(journal);
  std::shared_ptr<FakeHostPowerControl> powerControl = std::make_shared<FakeHostPowerControl>(journal);
  std::shared_ptr<FakeSystemNotificationCenters> centers = std::make_shared<FakeSystemNotificationCenters>(journal);
  std::shared_ptr<FakeHostStatusPresentation> presentation = std::make_shared<FakeHostStatusPresentation>();
  std::shared_ptr<FakeClientSessionHandlers> handlers = std::make_shared<FakeClientSessionHandlers>(journal);
  // When set before the service is made, the service gets these instead of the recording fake.
  std::shared_ptr<ClientSessionHandlersPort> realHandlers;
  std::shared_ptr<FakeHostWindowPresenter> windows = std::make_shared<FakeHostWindowPresenter>(journal);
  std::shared_ptr<FakeSessionCaptureManagement> capture = std::make_shared<FakeSessionCaptureManagement>(journal);

  // --- SessionNeighbourFactory
#define TAVREL_BENCH_MAKE(Name, Field, Fake, ...)                     \
  std::shared_ptr<Name> Field##Made() {                    \
    made.push_back(#Field);                                           \
    Field = std::make_shared<Fake>(__VA_ARGS__);                      \
    return Field;                                                     \
  }
  TAVREL_BENCH_MAKE(HostLockStateMonitor, lockMonitor, FakeHostLockStateMonitor, journal)
  TAVREL_BENCH_MAKE(HostFrontmostAppMonitor, frontmostApps, FakeHostFrontmostAppMonitor, journal)
  TAVREL_BENCH_MAKE(HostMenuBarService, menuBar, FakeHostMenuBarService, journal)
  TAVREL_BENCH_MAKE(HostWindowActionsPort, windowActions, FakeHostWindowActions, journal)
  TAVREL_BENCH_MAKE(HostAppActions, appActions, FakeHostAppActions, journal)
  TAVREL_BENCH_MAKE(HostCursorService, cursorService, FakeHostCursorService, journal)
  TAVREL_BENCH_MAKE(PermissionServicePort, permissions, FakePermissionService, journal)
  TAVREL_BENCH_MAKE(HostCaptureSurfacePort, surface, FakeHostCaptureSurface, journal)
  TAVREL_BENCH_MAKE(HostBackdropCache, backdropCache, FakeHostBackdropCache)
  TAVREL_BENCH_MAKE(CaptureRegionOverlayService, overlay, FakeCaptureRegionOverlayService, journal)
  TAVREL_BENCH_MAKE(CurtainOverlayService, curtain, FakeCurtainOverlayService, journal)
  TAVREL_BENCH_MAKE(FitScreenNoticeService, fitScreenNotice, FakeFitScreenNoticeService)
  TAVREL_BENCH_MAKE(HostLocalInputLock, localInputLock, FakeHostLocalInputLock, journal)
  TAVREL_BENCH_MAKE(ClipboardSyncServicePort, clipboardSync, FakeClipboardSyncService, journal)
  TAVREL_BENCH_MAKE(FileDropService, fileDrop, FakeFileDropService, journal)
  TAVREL_BENCH_MAKE(HostClientLogCollector, clientLogs, FakeHostClientLogCollector, journal)
  TAVREL_BENCH_MAKE(HostFileSendServicePort, fileSend, FakeHostFileSendService, journal)
  TAVREL_BENCH_MAKE(HostClipboardMirrorLane, clipboardMirrorLane, FakeHostClipboardMirrorLane, journal)
  TAVREL_BENCH_MAKE(TextInputFocusServicePort, textFocus, FakeTextInputFocusService, journal)
  TAVREL_BENCH_MAKE(FitScreenSession, fitScreen, FakeFitScreenSession, journal)
  TAVREL_BENCH_MAKE(HeadlessDisplay, headlessDisplay, FakeHeadlessDisplay, journal)
  TAVREL_BENCH_MAKE(HostDisplayFade, displayFade, FakeHostDisplayFade)
  TAVREL_BENCH_MAKE(HostAudioService, audio, FakeHostAudioService, journal)
  TAVREL_BENCH_MAKE(HostMicService, micService, FakeHostMicService, journal)
  TAVREL_BENCH_MAKE(HostMicSink, micSink, FakeHostMicSink, journal)
  TAVREL_BENCH_MAKE(HostCameraService, cameraService, FakeHostCameraService, journal)
  TAVREL_BENCH_MAKE(HostCameraSink, cameraSink, FakeHostCameraSink, journal)
  TAVREL_BENCH_MAKE(HostLocalCameraSource, localCamera, FakeHostLocalCameraSource, journal)
  TAVREL_BENCH_MAKE(HostLocalActivityMonitor, localActivity, FakeHostLocalActivityMonitor, journal)
  TAVREL_BENCH_MAKE(HostNotificationForwarder, notificationForwarding, FakeHostNotificationForwarder, journal)
  TAVREL_BENCH_MAKE(HostNotificationFocusPark, notificationFocusPark, FakeHostNotificationFocusPark, journal)
  TAVREL_BENCH_MAKE(HostNotificationPushSender, notificationPushSender, FakeHostNotificationPushSender)
  TAVREL_BENCH_MAKE(SessionLogRecorderPort, sessionLogs, FakeSessionLogRecorder, journal)
  TAVREL_BENCH_MAKE(AddedDisplays, addedDisplays, FakeAddedDisplays, journal)
#undef TAVREL_BENCH_MAKE

  std::shared_ptr<HostLockStateMonitor> makeLockMonitor() override { return lockMonitorMade(); }
  std::shared_ptr<HostFrontmostAppMonitor> makeFrontmostApps() override { return frontmostAppsMade(); }
  std::shared_ptr<HostMenuBarService> makeMenuBar() override { return menuBarMade(); }
  std::shared_ptr<HostWindowActionsPort> makeWindowActions() override { return windowActionsMade(); }
  std::shared_ptr<HostAppActions> makeAppActions() override { return appActionsMade(); }
  std::shared_ptr<HostCursorService> makeCursorService() override { return cursorServiceMade(); }
  std::shared_ptr<PermissionServicePort> makePermissions() override { return permissionsMade(); }
  std::shared_ptr<HostCaptureSurfacePort> makeSurface() override { return surfaceMade(); }
  std::shared_ptr<HostBackdropCache> makeBackdropCache() override { return backdropCacheMade(); }
  std::shared_ptr<CaptureRegionOverlayService> makeOverlay() override { return overlayMade(); }
  std::shared_ptr<CurtainOverlayService> makeCurtain() override { return curtainMade(); }
  std::shared_ptr<FitScreenNoticeService> makeFitScreenNotice() override { return fitScreenNoticeMade(); }
  std::shared_ptr<HostLocalInputLock> makeLocalInputLock() override { return localInputLockMade(); }
  std::shared_ptr<ClipboardSyncServicePort> makeClipboardSync() override { return clipboardSyncMade(); }
  std::shared_ptr<FileDropService> makeFileDrop() override { return fileDropMade(); }
  std::shared_ptr<HostClientLogCollector> makeClientLogs() override { return clientLogsMade(); }
  std::shared_ptr<HostFileSendServicePort> makeFileSend() override { return fileSendMade(); }
  std::shared_ptr<HostClipboardMirrorLane> makeClipboardMirrorLane() override {
    return clipboardMirrorLaneMade();
  }
  std::shared_ptr<TextInputFocusServicePort> makeTextFocus() override { return textFocusMade(); }
  std::shared_ptr<FitScreenSession> makeFitScreen() override { return fitScreenMade(); }
  std::shared_ptr<HeadlessDisplay> makeHeadlessDisplay() override { return headlessDisplayMade(); }
  std::shared_ptr<HostDisplayFade> makeDisplayFade() override { return displayFadeMade(); }
  std::shared_ptr<HostAudioService> makeAudio() override { return audioMade(); }
  std::shared_ptr<HostMicService> makeMicService() override { return micServiceMade(); }
  std::shared_ptr<HostMicSink> makeMicSink() override { return micSinkMade(); }
  std::shared_ptr<HostCameraService> makeCameraService() override { return cameraServiceMade(); }
  std::shared_ptr<HostCameraSink> makeCameraSink() override { return cameraSinkMade(); }
  std::shared_ptr<HostLocalCameraSource> makeLocalCamera() override { return localCameraMade(); }
  std::shared_ptr<HostLocalActivityMonitor> makeLocalActivity() override { return localActivityMade(); }
  std::shared_ptr<HostNotificationForwarder> makeNotificationForwarding() override {
    return notificationForwardingMade();
  }
  std::shared_ptr<HostNotificationFocusPark> makeNotificationFocusPark() override {
    return notificationFocusParkMade();
  }
  std::shared_ptr<HostNotificationPushSender> makeNotificationPushSender() override {
    return notificationPushSenderMade();
  }
  std::shared_ptr<SessionLogRecorderPort> makeSessionLogs() override { return sessionLogsMade(); }
  std::shared_ptr<AddedDisplays> makeAddedDisplays() override { return addedDisplaysMade(); }
  std::shared_ptr<HostContextMenuService> makeContextMenus(HostContextMenuArm& arm) override {
    made.push_back("contextMenus");
    contextMenus = std::make_shared<FakeHostContextMenuService>(journal, arm);
    return contextMenus;
  }
  std::shared_ptr<HostClientPipelinePort> makePipeline(HostClientID client,
                                                              PipelineClosures links) override {
    auto pipeline = std::make_shared<FakeHostClientPipeline>(client, journal);
    pipelines[client] = pipeline;
    closures[client] = std::move(links);
    return pipeline;
  }

  std::shared_ptr<VirtualDisplayPool> virtualDisplayPool() override { return pool; }
  std::shared_ptr<DisplaySystem> displaySystem() override { return displays; }
  std::shared_ptr<HostMicDefaultInput> micDefaultInput() override { return micDefault; }
  std::shared_ptr<InputInjectionServicePort> inputInjection() override { return input; }
  std::shared_ptr<HostPowerControl> power() override { return powerControl; }
  std::shared_ptr<SystemNotificationCenters> notificationCenters() override { return centers; }
  std::shared_ptr<HostStatusPresentation> statusPresentation() override { return presentation; }
  std::shared_ptr<ClientSessionHandlersPort> clientSessionHandlers() override {
    if (realHandlers) return realHandlers;
    return handlers;
  }
  std::shared_ptr<HostWindowPresenter> windowPresenter() override { return windows; }
  std::shared_ptr<SessionCaptureManagement> captureManagement() override { return capture; }
};

}  // namespace tavrel::testing

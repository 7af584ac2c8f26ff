#include "host/app/host_neighbour_factory.h"

#include <expected>
#include <string>

#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/session_log_recorder.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/h265_encoder.h"
#include "core/media/viewport_math.h"
#include "host/app/capture_neighbours.h"
#include "host/app/host_status_wording.h"
#include "host/session/session_capture_manager.h"
#include "host/capture/capture_surface_adapter.h"
#include "host/app/input_injection_neighbour.h"
#include "host/session/client_session_handlers.h"
#include "host/app/unavailable_client_services.h"
#include "host/app/unavailable_desktop_services.h"
#include "host/app/workspace_front_window_locator.h"
#include "host/app/unavailable_display_services.h"
#include "host/displays/host_added_displays.h"
#include "host/displays/host_display_arrangement.h"
#include "host/displays/host_fit_screen_session.h"
#include "host/app/unavailable_media_services.h"
#include "host/app/recorder_session_logs.h"
#include "host/app/system_event_centers.h"
#include "host/services/host_sound_service.h"
#include "core/media/tavrel_camera_device.h"
#include "host/services/host_graph_local_camera.h"
#include "host/services/host_virtual_camera_service.h"
#include "host/services/desktop_notification_focus_park.h"
#include "host/services/host_virtual_camera_sink.h"
#include "host/services/host_mic_default_input_keeper.h"
#include "host/services/host_virtual_mic_service.h"
#include "host/services/host_virtual_mic_sink.h"
#include "host/services/backdrop_still_cache.h"
#include "host/services/accessibility_context_menus.h"
#include "host/services/accessibility_menu_bar_service.h"
#include "host/services/desktop_app_actions.h"
#include "host/services/local_cursor_service.h"
#include "host/app/unavailable_presence_services.h"
#include "host/capture/host_client_pipeline.h"
#include "host/input/client_input_target.h"
#include "host/displays/gamma_display_fade.h"
#include "host/displays/output_dimmer.h"
#include "host/input/host_window_actions.h"
#include "host/input/text_input_focus_service.h"
#include "host/capture/session_pipeline_adapter.h"
#include "core/logging/session_log_folders.h"
#include "core/protocol/tavrel_constants.h"
#include "host/services/client_log_collector.h"
#include "host/services/clipboard_mirror_lane.h"
#include "host/services/clipboard_sync_service.h"
#include "host/displays/gamma_curtain_overlay.h"
#include "host/services/shaped_capture_region_overlay.h"
#include "host/services/file_drop_service.h"
#include "host/services/host_file_send_service.h"
#include "host/services/local_activity_monitor.h"
#include "host/services/local_input_lock.h"
#include "host/services/lock_state_monitor.h"
#include "host/services/host_notification_database.h"
#include "host/services/host_notification_database_watcher.h"
#include "host/services/notification_forwarding_service.h"
#include "platform/notifications/notification_bus_monitor.h"
#include "platform/notifications/notification_store.h"
#include "host/services/workspace_app_monitor.h"
#include "host/session/host_session_service.h"
#include "platform/imaging/still_encoder.h"
#include "platform/notifications/user_notifications.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

namespace {

// The pipeline's capture request, in the pipeline's words: an error text when it cannot run.
// The failure itself is kept in `failed`, so that the session hears its kind (no display, a
// start overtaken...) when the pipeline reports it.
Task<std::expected<void, std::string>> ensureCaptureRuns(const std::function<Task<CaptureStartResult>()>& ensure,
                                                         std::shared_ptr<std::optional<CaptureFailure>> failed) {
  if (!ensure) co_return std::unexpected(std::string("the session service is gone"));
  Task<CaptureStartResult> running = ensure();
  const auto result = co_await std::move(running);
  if (!result) {
    *failed = result.error();
    co_return std::unexpected(result.error().text);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

HostNeighbourFactory::HostNeighbourFactory(Environment environment)
    : env_(environment),
      handlers_(ClientSessionHandlers::make()),
      hostPool_(env_.backends.virtualDisplays ? HostVirtualDisplayPool::make(env_.mainActor, env_.backends.displays,
                                                                             env_.backends.virtualDisplays)
                                              : nullptr),
      arrangement_(hostPool_ ? std::make_shared<HostDisplayArrangement>(hostPool_) : nullptr),
      pool_(hostPool_ ? std::shared_ptr<VirtualDisplayPool>(hostPool_)
                      : std::make_shared<UnavailableVirtualDisplayPool>()),
      displaySystem_(hostPool_ ? std::shared_ptr<DisplaySystem>(std::make_shared<HostDisplaySystem>(
                                     env_.backends.displays, env_.backends.virtualDisplays))
                               : std::make_shared<RegistryDisplaySystem>(*env_.backends.displays)),
      micDefaultInput_(env_.backends.sound ? std::shared_ptr<HostMicDefaultInput>(
                                                 std::make_shared<HostMicDefaultInputKeeper>(env_.backends.sound,
                                                                                             env_.defaults))
                                           : std::make_shared<UnavailableMicDefaultInput>()),
      power_(env_.power ? env_.power : std::make_shared<UnavailablePowerControl>()),
      centers_(std::make_shared<SystemEventCenters>(
          env_.backends.systemEvents ? env_.backends.systemEvents
                                     : makeSystemEvents(SystemEventsKind::simulated, env_.backends.displays),
          env_.mainActor)),
      presentation_(std::make_shared<HostStatusWording>()),
      windowPresenter_(env_.windowPresenter ? env_.windowPresenter : std::make_shared<TerminalWindowPresenter>()),
      captureManagement_(SessionCaptureManager::make({
          .mainActor = &env_.mainActor,
          .displays = env_.backends.displays.get(),
          .power = power_,
          .pool = pool_,
          // A further display's capture gets a surface of its own.
          .makeSurface = [this]() -> std::shared_ptr<HostCaptureSurfacePort> { return newSurface(); },
          .makeBackdropCache = [this] { return makeBackdropCache(); },
          .wireSurface =
              [this](const std::shared_ptr<HostCaptureSurfacePort>& surface) {
                // A further display's frames are counted as the shared one's.
                if (const auto service = service_.lock()) service->wireSurfaceCallbacks(surface);
              },
          .virtualDisplays = arrangement_,
          // "Follow the front window" needs the desktop's applications: the X session's.
          .frontWindows = env_.backends.desktop.workspace && env_.backends.desktop.accessibility
                              ? std::make_shared<WorkspaceFrontWindowLocator>(env_.backends.desktop.workspace,
                                                                              env_.backends.desktop.accessibility,
                                                                              env_.backends.displays)
                              : nullptr,
          .displaysCannotBeCaptured = env_.backends.kind == HostBackends::Kind::simulated,
      })) {}

HostNeighbourFactory::~HostNeighbourFactory() = default;

void HostNeighbourFactory::bind(std::weak_ptr<HostSessionService> service) {
  service_ = std::move(service);
  wireWindowActions();
  wireApprovals();
  wireConnectNotices();
  wireDiagnosticsExport();
}

// Keep This Computer Silent and the camera ask the system at the moment they need its answer.
void HostNeighbourFactory::wireApprovals() {
  const auto service = service_.lock();
  const auto probes = env_.backends.authorization;
  if (!service || !probes) return;
  service->isAccessibilityTrusted = [probes] { return probes->accessibilityTrusted(); };
  service->hostingHooks.cameraAuthorized = [probes, graph = env_.backends.camera != nullptr] {
    return graph || probes->cameraAuthorization() == CameraAuthorization::authorized;
  };
}

// A diagnostics request with no session log to send gets an export cut from the run log.
void HostNeighbourFactory::wireDiagnosticsExport() {
  if (!env_.sessionLogRecorder) return;
  handlers_->exportDiagnosticsLog = [weak = std::weak_ptr<SessionLogRecorder>(env_.sessionLogRecorder)](
                                        std::string_view appLabel, std::string_view deviceLabel,
                                        std::optional<double> since) -> std::optional<std::filesystem::path> {
    DiagnosticsLogExporter::ExportEnvironment environment;
    environment.recorder = [weak] { return weak.lock(); };
    auto exported = DiagnosticsLogExporter::exportLogs(environment, appLabel, deviceLabel, since);
    if (!exported) return std::nullopt;
    return *exported;
  };
}

void HostNeighbourFactory::wireConnectNotices() {
  if (!env_.notifications) return;
  handlers_->postLocalNotification = [notifications =
                                          env_.notifications](const ClientSessionHandlers::ConnectNotice& notice) {
    notifications->post({notice.title, notice.body, notice.threadID});
  };
}

std::shared_ptr<ClientSessionHandlersPort> HostNeighbourFactory::clientSessionHandlers() { return handlers_; }

std::shared_ptr<HostLockStateMonitor> HostNeighbourFactory::makeLockMonitor() {
  if (!env_.backends.screenLock) return std::make_shared<UnavailableLockStateMonitor>();
  return LockStateMonitor::make(env_.mainActor, env_.backends.screenLock);
}
std::shared_ptr<HostFrontmostAppMonitor> HostNeighbourFactory::makeFrontmostApps() {
  const auto& desktop = env_.backends.desktop;
  if (!desktop.workspace && !desktop.applications) return std::make_shared<UnavailableFrontmostAppMonitor>();
  return WorkspaceAppMonitor::make(env_.mainActor, env_.queues, desktop.workspace, desktop.applications,
                                   desktop.icons);
}
// Menus are read through the desktop's accessibility: the X session's applications.
std::shared_ptr<HostMenuBarService> HostNeighbourFactory::makeMenuBar() {
  const auto& desktop = env_.backends.desktop;
  if (!desktop.workspace || !desktop.accessibility || !desktop.readsApplicationTrees) {
    return std::make_shared<UnavailableMenuBarService>();
  }
  // Workspaces on X span every monitor: each display has the window manager's whole set.
  auto spaceCount = [workspace = desktop.workspace](std::uint32_t) { return workspace->desktopCount(); };
  return AccessibilityMenuBarService::make({.mainActor = env_.mainActor,
                                            .queues = env_.queues,
                                            .workspace = desktop.workspace,
                                            .accessibility = desktop.accessibility,
                                            .clock = nullptr,
                                            .spaceCount = std::move(spaceCount)});
}
// Window actions and the text focus need a desktop with applications: the X session's.
std::shared_ptr<HostWindowActionsPort> HostNeighbourFactory::makeWindowActions() {
  const auto& desktop = env_.backends.desktop;
  if (!desktop.workspace || !desktop.accessibility) return std::make_shared<UnavailableWindowActions>();
  windowActions_ = tavrel::HostWindowActions::make(
      {env_.mainActor, env_.queues, desktop.workspace, desktop.accessibility, env_.backends.displays});
  return windowActions_;
}

// The session service does not install the window actions' callbacks yet: they are set here,
// holding it weakly. A report may come from the actions' queue, so it hops to the main actor.
void HostNeighbourFactory::wireWindowActions() {
  if (!windowActions_) return;
  const std::weak_ptr<HostSessionService> weak = service_;
  windowActions_->isScreenLocked = [weak] {
    const auto service = weak.lock();
    return service && service->isScreenLocked.get();
  };
  windowActions_->report = [weak, main = env_.mainActor.weak()](HostClientID client, const std::string& bundleID,
                                                                const std::string& title, const std::string& reason) {
    main.post([weak, client, message = msg::MenuItemState{bundleID, title, reason}] {
      if (const auto service = weak.lock()) service->send(message, client);
    });
  };
}
// App actions act on the X session's applications through its workspace.
std::shared_ptr<HostAppActions> HostNeighbourFactory::makeAppActions() {
  if (!env_.backends.desktop.workspace) return std::make_shared<UnavailableAppActions>();
  return DesktopAppActions::make(env_.mainActor, env_.backends.desktop.workspace);
}
// The cursor for clients that draw it themselves needs the desktop's pointer: the X display's.
std::shared_ptr<HostCursorService> HostNeighbourFactory::makeCursorService() {
  if (!env_.backends.cursor) return std::make_shared<UnavailableCursorService>();
  inputInjection();
  const std::weak_ptr<tavrel::InputInjectionService> input = input_->sharedService();
  CursorInputLedger ledger;
  ledger.wasInjectedRecently = [input](HostClientID client, Point point, double within, double tolerance) {
    const auto service = input.lock();
    return service && service->wasInjectedRecently(client, point, within, tolerance).matched;
  };
  ledger.adoptCursorLocation = [input](Point point, HostClientID client) -> std::uint32_t {
    const auto service = input.lock();
    return service ? service->adoptCursorLocation(point, client) : 0;
  };
  ledger.lastSequence = [input](HostClientID client) -> std::uint32_t {
    const auto service = input.lock();
    return service ? service->relativeCursor(client).second : 0;
  };
  return LocalCursorService::make({env_.mainActor, env_.backends.cursor, std::move(ledger)});
}

std::shared_ptr<PermissionServicePort> HostNeighbourFactory::makePermissions() {
  auto permissions = std::make_shared<tavrel::PermissionService>(env_.mainActor, *env_.backends.capture, env_.defaults);
  return std::make_shared<PermissionNeighbour>(std::move(permissions));
}

std::shared_ptr<HostCaptureSurfacePort> HostNeighbourFactory::makeSurface() {
  // The session wires its frames to the pipelines it serves.
  if (!surface_) surface_ = newSurface();
  return surface_;
}

std::shared_ptr<CaptureSurfaceAdapter> HostNeighbourFactory::newSurface() {
  // Frames come in the layout the encoder codes, so that none is converted twice.
  const auto layout =
      env_.backends.encoder ? env_.backends.encoder->preferredPixelFormat() : tavrel::PixelFormat::nv12;
  return CaptureSurfaceAdapter::make(tavrel::HostCaptureSurface::make(
      {env_.mainActor, env_.queues, *env_.backends.capture, *env_.backends.displays, layout}));
}

// Every capture keeps its own stills; one encoder (it keeps no state) serves them all.
std::shared_ptr<HostBackdropCache> HostNeighbourFactory::makeBackdropCache() {
  if (!stillEncoder_) stillEncoder_ = makeStillEncoder();
  if (!stillEncoder_) return std::make_shared<UnavailableBackdropCache>();
  return std::make_shared<BackdropStillCache>(stillEncoder_);
}
std::shared_ptr<CaptureRegionOverlayService> HostNeighbourFactory::makeOverlay() {
  if (!env_.backends.overlays) return std::make_shared<UnavailableCaptureRegionOverlay>();
  return std::make_shared<ShapedCaptureRegionOverlay>(env_.mainActor, env_.backends.displays, env_.backends.overlays);
}
// The curtain darkens the screens only where something shows them again: its escape
// shortcut, or the watch for somebody using this computer.
std::shared_ptr<CurtainOverlayService> HostNeighbourFactory::makeCurtain() {
  const auto darkening = dimmer();
  if (!darkening) {
    if (!env_.backends.noDarkening.empty()) return std::make_shared<UnavailableCurtainOverlay>(env_.backends.noDarkening);
    return std::make_shared<UnavailableCurtainOverlay>();
  }
  if (!env_.backends.keys && !env_.backends.localInput) {
    return std::make_shared<UnavailableCurtainOverlay>(
        "nothing would show the screen again: this desktop has no shortcut for it and no watch for somebody using "
        "this computer");
  }
  return GammaCurtainOverlay::make(env_.mainActor, darkening);
}

// One dimmer for the curtain and the fade, so that the darker of the two shows and the tables
// are put back only when both let go. Tables a crashed run left dark are put back first.
std::shared_ptr<OutputDimmer> HostNeighbourFactory::dimmer() {
  if (dimmer_ || !env_.backends.gamma) return dimmer_;
  auto guard = std::make_shared<GammaGuard>(StoragePaths::state() / "display-gamma.json", env_.backends.displayName);
  dimmer_ = OutputDimmer::make({env_.mainActor, env_.backends.gamma, std::move(guard)});
  dimmer_->repairLeftBehind();
  return dimmer_;
}
std::shared_ptr<FitScreenNoticeService> HostNeighbourFactory::makeFitScreenNotice() {
  if (!hostPool_) return std::make_shared<UnavailableFitScreenNotice>();
  return std::make_shared<HostFitScreenNotice>(env_.defaults, nullptr);
}
std::shared_ptr<HostLocalInputLock> HostNeighbourFactory::makeLocalInputLock() {
  if (!env_.backends.inputHold) return std::make_shared<UnavailableLocalInputLock>();
  return std::make_shared<LocalInputLock>(env_.mainActor, env_.backends.inputHold);
}
// The clipboard the paste path writes is the one watched for what people copy here.
std::shared_ptr<ClipboardSyncServicePort> HostNeighbourFactory::makeClipboardSync() {
  const auto& pasteboard = env_.backends.input.pasteboard;
  if (!pasteboard) return std::make_shared<UnavailableClipboardSync>();
  return ClipboardSyncService::make(env_.mainActor, env_.queues, pasteboard);
}
// Files from clients land in the user's download folder (XDG user dirs); part files a
// previous run left behind for more than a day go at launch. A saved file is announced on the
// desktop.
std::shared_ptr<FileDropService> HostNeighbourFactory::makeFileDrop() {
  HostFileDropService::Environment environment{.main = env_.mainActor, .queues = env_.queues};
  if (env_.notifications) {
    environment.announce = [notifications = env_.notifications](const std::string& title, const std::string& body) {
      notifications->post({title, body, "filedrop"});
    };
  }
  auto service = HostFileDropService::make(std::move(environment));
  service->sweepStaleParts();
  return service;
}
// Client session logs land in SessionLogs/Clients/<device label>.
std::shared_ptr<HostClientLogCollector> HostNeighbourFactory::makeClientLogs() {
  return HostClientLogCollectorService::make({
      .main = env_.mainActor,
      .folderFor = [](const std::string& label) { return SessionLogFolders::standard().clientLogsDirectory(label); },
      .delay = TavrelConstants::clientSessionLogRequestDelay,
  });
}
std::shared_ptr<HostFileSendServicePort> HostNeighbourFactory::makeFileSend() {
  return HostFileSendService::make(env_.mainActor, env_.queues, StoragePaths::temporary());
}
std::shared_ptr<HostClipboardMirrorLane> HostNeighbourFactory::makeClipboardMirrorLane() {
  return HostClipboardMirrorLaneService::make(env_.mainActor);
}
std::shared_ptr<TextInputFocusServicePort> HostNeighbourFactory::makeTextFocus() {
  const auto& desktop = env_.backends.desktop;
  if (!desktop.workspace || !desktop.accessibility) return std::make_shared<UnavailableTextInputFocus>();
  return tavrel::TextInputFocusService::make({env_.mainActor, env_.queues, desktop.workspace, desktop.accessibility});
}
std::shared_ptr<FitScreenSession> HostNeighbourFactory::makeFitScreen() {
  if (!hostPool_) return std::make_shared<UnavailableFitScreenSession>();
  return HostFitScreenSession::make(hostPool_);
}
std::shared_ptr<HeadlessDisplay> HostNeighbourFactory::makeHeadlessDisplay() {
  if (!hostPool_) return std::make_shared<UnavailableHeadlessDisplay>();
  return HostHeadlessDisplay::make(hostPool_);
}
std::shared_ptr<HostDisplayFade> HostNeighbourFactory::makeDisplayFade() {
  const auto darkening = dimmer();
  if (!darkening) return std::make_shared<UnavailableDisplayFade>();
  return GammaDisplayFade::make(env_.mainActor, darkening);
}
std::shared_ptr<HostAudioService> HostNeighbourFactory::makeAudio() {
  if (!env_.backends.sound) return std::make_shared<UnavailableAudioService>();
  auto sound = HostSoundService::make({env_.queues.makeQueue("quolm.tavrel.audio"), env_.backends.sound, env_.defaults});
  // The session is made once a launch: a default output a crashed run left taken comes back now.
  sound->restoreAtLaunch();
  return sound;
}
std::shared_ptr<HostMicService> HostNeighbourFactory::makeMicService() {
  const auto server = env_.backends.sound;
  if (!server) return std::make_shared<UnavailableMicService>();
  return std::make_shared<HostVirtualMicService>(HostVirtualMicService::Environment{
      env_.mainActor, env_.defaults, [server] { return server->isConnected(); }});
}
std::shared_ptr<HostMicSink> HostNeighbourFactory::makeMicSink() {
  if (!env_.backends.sound) return std::make_shared<UnavailableMicSink>();
  return HostVirtualMicSink::make({env_.queues.makeQueue("quolm.tavrel.micsink"), env_.backends.sound});
}
std::shared_ptr<VirtualCameraNode> HostNeighbourFactory::virtualCamera() {
  if (cameraPublishTried_ || !env_.backends.camera) return virtualCamera_;
  cameraPublishTried_ = true;
  using Device = TavrelCameraDevice;
  auto published = env_.backends.camera->publishVirtualCamera({
      .nodeName = std::string(Device::deviceUID),
      .description = std::string(Device::localizedName),
      .streamingClientsKey = std::string(Device::CustomProperty::streamingClients),
      .activeWidthKey = std::string(Device::CustomProperty::activeWidth),
      .activeHeightKey = std::string(Device::CustomProperty::activeHeight),
      .statusMessageKey = std::string(Device::CustomProperty::statusMessage),
      .defaultStatusMessage = std::string(Device::defaultStatusMessage),
  });
  if (!published) {
    TavrelLogSink::emit("TavrelMac: Tavrel Camera could not be published (%@)", describe(published.error()));
    return nullptr;
  }
  virtualCamera_ = std::move(*published);
  return virtualCamera_;
}
// Without a camera graph there is no virtual camera: the stand-ins say the camera is not
// shared. Linux asks no permission of a program that publishes or reads a camera in the graph,
// so camera access counts as authorised wherever the graph answers.
std::shared_ptr<HostCameraService> HostNeighbourFactory::makeCameraService() {
  const auto camera = virtualCamera();
  if (!camera) return std::make_shared<UnavailableCameraService>();
  return std::make_shared<HostVirtualCameraService>(HostVirtualCameraService::Environment{
      .mainActor = env_.mainActor,
      .defaults = env_.defaults,
      .deviceID = [camera] { return camera->deviceID(); },
      .cameraAuthorized = [] { return true; },
      .requestCameraAccess =
          [graph = env_.backends.camera,
           queue = std::shared_ptr<SerialExecutor>(env_.queues.makeQueue("quolm.tavrel.camera.access"))](
              std::function<void(bool)> answer) {
            queue->post([graph, answer = std::move(answer)] {
              const auto access = graph->checkAccess();
              if (!access) TavrelLogSink::emit("TavrelMac:camera graph refused us (%@)", describe(access.error()));
              answer(access.has_value());
            });
          },
  });
}
std::shared_ptr<HostCameraSink> HostNeighbourFactory::makeCameraSink() {
  const auto camera = virtualCamera();
  if (!camera || !env_.backends.cameraDecoder) return std::make_shared<UnavailableCameraSink>();
  return HostVirtualCameraSink::make({.queue = env_.queues.makeQueue("quolm.tavrel.camera.sink"),
                                      .queues = env_.queues,
                                      .clock = Clock::system(),
                                      .decoder = env_.backends.cameraDecoder,
                                      .camera = camera});
}
std::shared_ptr<HostLocalCameraSource> HostNeighbourFactory::makeLocalCamera() {
  if (!env_.backends.camera) return std::make_shared<UnavailableLocalCameraSource>();
  return HostGraphLocalCamera::make({.controlQueue = env_.queues.makeQueue("quolm.tavrel.camera.local"),
                                     .graph = env_.backends.camera,
                                     .virtualCameraNodeName = std::string(TavrelCameraDevice::deviceUID),
                                     .cameraAuthorized = [] { return true; }});
}
std::shared_ptr<HostLocalActivityMonitor> HostNeighbourFactory::makeLocalActivity() {
  if (!env_.backends.localInput) return std::make_shared<UnavailableLocalActivityMonitor>();
  return LocalActivityMonitor::make(env_.mainActor, env_.backends.localInput);
}
// Notifications are read off the session bus; without one that lets the host watch it they
// stay on this computer.
std::shared_ptr<HostNotificationForwarder> HostNeighbourFactory::makeNotificationForwarding() {
  if (!env_.notificationMonitor || !env_.notificationMonitor->canMonitor()) {
    TavrelLogSink::emit("TavrelMac:notifdb no session bus to watch — notifications are not forwarded");
    return std::make_shared<UnavailableNotificationForwarder>();
  }
  auto store = std::make_shared<NotificationStore>(
      env_.notificationStoreFile.empty() ? NotificationStore::defaultFile() : env_.notificationStoreFile);
  auto database = HostNotificationDatabase::make(env_.mainActor, std::move(store), env_.notificationMonitor);
  return NotificationForwardingService::make(env_.mainActor, env_.defaults,
                                             HostNotificationDatabaseWatcher::make(env_.mainActor, database));
}
// Parking needs a focus to park: an X session's.
std::shared_ptr<HostNotificationFocusPark> HostNeighbourFactory::makeNotificationFocusPark() {
  if (!env_.backends.focusHold) return std::make_shared<UnavailableNotificationFocusPark>();
  return DesktopNotificationFocusPark::make(
      {.mainActor = env_.mainActor, .defaults = env_.defaults, .hold = env_.backends.focusHold});
}
std::shared_ptr<HostNotificationPushSender> HostNeighbourFactory::makeNotificationPushSender() {
  if (!env_.pushPoster) return std::make_shared<UnavailableNotificationPushSender>();
  return std::make_shared<RelayPushSender>(env_.pushPoster, env_.push);
}
std::shared_ptr<SessionLogRecorderPort> HostNeighbourFactory::makeSessionLogs() {
  if (!env_.sessionLogRecorder) return std::make_shared<UnavailableSessionLogRecorder>();
  return std::make_shared<RecorderSessionLogs>(env_.sessionLogRecorder);
}
std::shared_ptr<AddedDisplays> HostNeighbourFactory::makeAddedDisplays() {
  if (!hostPool_) return std::make_shared<UnavailableAddedDisplays>();
  auto workspace = env_.backends.desktop.workspace;
  return HostAddedDisplays::make({.pool = hostPool_,
                                  .displays = env_.backends.displays,
                                  .defaults = &env_.defaults,
                                  .arrangement = arrangement_,
                                  .windows = workspace
                                                 ? WindowCensus::Lister([workspace] { return workspace->windowList(); })
                                                 : WindowCensus::Lister{}});
}
// Context menus are read as they open, through the desktop's accessibility.
std::shared_ptr<HostContextMenuService> HostNeighbourFactory::makeContextMenus(HostContextMenuArm& arm) {
  const auto& desktop = env_.backends.desktop;
  if (!desktop.workspace || !desktop.accessibility || !desktop.readsApplicationTrees) {
    return std::make_shared<UnavailableContextMenus>();
  }
  return AccessibilityContextMenus::make(
      {env_.mainActor, env_.queues, desktop.workspace, desktop.accessibility, arm});
}

std::shared_ptr<HostClientPipelinePort> HostNeighbourFactory::makePipeline(HostClientID client,
                                                                                PipelineClosures links) {
  const auto profile = links.peerToPeer ? RateControlProfile::p2p : RateControlProfile::lan;
  tavrel::HostClientPipeline::Callbacks callbacks;
  callbacks.sendVideo = std::move(links.sendVideo);
  callbacks.getDisplayInfo = links.getDisplayInfo;
  callbacks.sendControl = std::move(links.sendControl);
  callbacks.setStatusDetail = std::move(links.setStatusDetail);
  callbacks.onOverlayRefreshNeeded = std::move(links.onOverlayRefreshNeeded);
  callbacks.onViewerActivityChanged = std::move(links.onViewerActivityChanged);
  callbacks.onDataSaverModeChanged = std::move(links.onDataSaverModeChanged);
  // Both run on the main actor: the pipeline reports a failed start right after its request.
  auto captureFailure = std::make_shared<std::optional<CaptureFailure>>();
  callbacks.ensureSharedCapture = [ensure = std::move(links.ensureSharedCapture), captureFailure] {
    return ensureCaptureRuns(ensure, captureFailure);
  };
  callbacks.onPipelineFailed = [failed = std::move(links.onPipelineFailed), captureFailure](
                                   std::string reason, std::optional<std::string> error) {
    if (!failed) return;
    std::optional<CaptureFailure> failure;
    if (error) {
      const bool fromCapture = *captureFailure && (*captureFailure)->text == *error;
      failure = fromCapture ? **captureFailure : CaptureFailure{CaptureFailureKind::other, *error};
    }
    captureFailure->reset();
    failed(reason, failure);
  };
  callbacks.wireVideoDepth = [depth = std::move(links.wireVideoDepth)] { return depth ? depth().value_or(0) : 0; };
  callbacks.displayHeightMillimeters = [displays = env_.backends.displays.get()](std::uint32_t displayID) {
    return displays->physicalHeightMm(static_cast<DisplayID>(displayID)).value_or(0.0);
  };
  makeSurface();
  callbacks.latestFrame = [weakSurface = std::weak_ptr<CaptureSurfaceAdapter>(surface_)]()
      -> std::optional<tavrel::HostClientPipeline::HeldFrame> {
    const auto surface = weakSurface.lock();
    if (!surface) return std::nullopt;
    auto snapshot = surface->surface().latestFrameSnapshot();
    if (!snapshot.frame) return std::nullopt;
    return tavrel::HostClientPipeline::HeldFrame{std::move(snapshot.frame), snapshot.presentationTime,
                                                 snapshot.duration};
  };
  inputInjection();
  // The viewer may drive: its input source is made now, before its first event.
  input_->sharedService()->prepareSource();
  auto input = ClientInputTarget::make(client, std::nullopt, input_->sharedService(),
                                       {.getDisplayInfo = std::move(links.getDisplayInfo),
                                        .getCrossableDisplays = std::move(links.getCrossableDisplays),
                                        .onPointerClickGlobal = std::move(links.onPointerClickGlobal),
                                        .cursorState = {}});
  callbacks.onDisplayChanged = [weakInput = std::weak_ptr<ClientInputTarget>(input)] {
    if (auto target = weakInput.lock()) target->displayChanged();
  };

  auto encoder = H265Encoder::make(env_.backends.encoder, env_.queues, env_.mainActor.clock(), &env_.mainActor);
  // A viewer is likely to follow: the encoder gets ready in the background for the display's
  // whole size, as a workstation viewer takes it, so that the first frames cost what later
  // ones do. Nothing waits for it.
  if (const auto display = callbacks.getDisplayInfo ? callbacks.getDisplayInfo() : std::nullopt) {
    const auto pixels =
        ViewportMath::capturePixels({display->boundsWidth, display->boundsHeight}, display->backingScaleFactor);
    encoder->prepareAhead(pixels.width, pixels.height, 1.0);
  }
  auto pipeline = tavrel::HostClientPipeline::make(client, profile, std::move(encoder), env_.mainActor, env_.queues,
                                                   std::move(callbacks));
  pipeline->bindEncoderCallbacks();
  if (auto service = service_.lock()) pipeline->bindBackdropCache(service->backdropCache);
  auto adapter = std::make_shared<SessionPipelineAdapter>(std::move(pipeline), env_.mainActor.clock());
  adapter->input = std::move(input);
  return adapter;
}

std::shared_ptr<InputInjectionServicePort> HostNeighbourFactory::inputInjection() {
  if (!input_) {
    injectQueue_ = env_.queues.makeQueue("quolm.tavrel.input.inject");
    pasteQueue_ = env_.queues.makeQueue("quolm.tavrel.input.paste");
    const auto& backends = env_.backends.input;
    input_ = InputInjectionNeighbour::make(tavrel::InputInjectionService::make({
        .injectQueue = *injectQueue_,
        .pasteQueue = *pasteQueue_,
        .layoutExecutor = env_.mainActor,
        .poster = backends.poster,
        .settings = backends.settings,
        .layout = backends.layout,
        .pasteboard = backends.pasteboard,
        .displays = env_.backends.displays,
        .wakeDisplay = [power = power_] { power->wakeDisplayForRemoteInput(); },
    }));
  }
  return input_;
}

}  // namespace tavrel

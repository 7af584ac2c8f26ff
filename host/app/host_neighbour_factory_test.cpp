#include "host/app/host_neighbour_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/manual_scheduler.h"
#include "host/displays/gamma_curtain_overlay.h"
#include "host/displays/gamma_display_fade.h"
#include "host/input/host_window_actions.h"
#include "host/services/shaped_capture_region_overlay.h"
#include "host/app/recorder_session_logs.h"
#include "host/input/host_window_actions.h"
#include "host/services/backdrop_still_cache.h"
#include "host/services/desktop_app_actions.h"
#include "host/services/local_cursor_service.h"
#include "platform/cursor/sim/sim_cursor_source.h"
#include "host/input/text_input_focus_service.h"
#include "host/session/host_session_service.h"
#include "host/services/host_power.h"
#include "host/services/desktop_notification_focus_park.h"
#include "host/services/local_activity_monitor.h"
#include "host/services/local_input_lock.h"
#include "host/services/lock_state_monitor.h"
#include "platform/power/sim/sim_power_management.h"
#include "platform/presence/sim/sim_focus_hold.h"
#include "platform/presence/sim/sim_local_input_hold.h"
#include "platform/presence/sim/sim_local_input_watch.h"
#include "platform/presence/sim/sim_screen_lock_watch.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "host/ports/testing/fake_session_transports.h"
#include "host/ports/testing/neighbour_journal.h"
#include "platform/authorization/sim/sim_authorization_probes.h"
#include "platform/display/gamma_guard.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/display/sim/sim_output_gamma.h"
#include "platform/input/sim/sim_event_poster.h"
#include "platform/overlay/sim/sim_overlay_windows.h"
#include "platform/storage/storage_paths.h"
#include "platform/systemevents/sim/sim_system_events.h"
#include "platform/storage/user_defaults.h"
#include "platform/video/video_backends.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// The host program's factory over simulated backends, with the session service it feeds.
class FactoryBench {
 public:
  explicit FactoryBench(bool withDesktop = false) : defaults(std::make_unique<UserDefaults>()) {
    if (withDesktop) backends.desktop = makeDesktopBackends(DesktopBackendKind::simulated, scheduler);
    displays = std::make_shared<SimDisplayRegistry>();
    backends.displays = displays;
    backends.capture = makeScreenCapture(ScreenCaptureKind::simulated, *displays, scheduler);
    backends.input = makeInputBackends(InputBackendKind::simulated, scheduler);
    backends.encoder = makeEncoderBackend(VideoBackendKind::simulated);
    backends.systemEvents = systemEvents = std::make_shared<SimSystemEvents>(displays);
    backends.authorization = approvals = std::make_shared<SimAuthorizationProbes>();
    factory = std::make_unique<HostNeighbourFactory>(
        HostNeighbourFactory::Environment{scheduler, scheduler, *defaults, backends});
  }
  ~FactoryBench() {
    onMain([&] { service.reset(); });
  }

  template <class F>
  void onMain(F&& body) {
    scheduler.post([&] { body(); });
    scheduler.runUntilIdle();
  }

  HostSessionService& make() {
    onMain([&] {
      service = HostSessionService::make({.mainActor = &scheduler,
                                          .defaults = defaults.get(),
                                          .lan = lan,
                                          .p2p = p2p,
                                          .neighbours = factory.get(),
                                          .queues = &scheduler,
                                          .displays = displays.get()});
      factory->bind(service);
    });
    return *service;
  }

  ManualScheduler scheduler;
  testing::ScopedTavrelHome home;
  std::unique_ptr<UserDefaults> defaults;
  std::shared_ptr<SimDisplayRegistry> displays;
  std::shared_ptr<SimSystemEvents> systemEvents;
  std::shared_ptr<SimAuthorizationProbes> approvals;
  HostBackends backends;
  std::unique_ptr<HostNeighbourFactory> factory;
  std::shared_ptr<testing::NeighbourJournal> journal = std::make_shared<testing::NeighbourJournal>();
  std::shared_ptr<testing::FakeSessionLANTransport> lan = std::make_shared<testing::FakeSessionLANTransport>(journal);
  std::shared_ptr<testing::FakeSessionP2PTransport> p2p = std::make_shared<testing::FakeSessionP2PTransport>(journal);
  std::shared_ptr<HostSessionService> service;
};

TEST(HostNeighbourFactory, SessionHostsOnTheSimulatedBackendsAndStops) {
  FactoryBench bench;
  auto& service = bench.make();
  bench.onMain([&] { service.startHostingWhenReady(); });
  bench.scheduler.advance(1);

  ASSERT_TRUE(service.isRunning.get());
  EXPECT_TRUE(service.permissions->hasScreenRecording());
  EXPECT_TRUE(service.permissions->hasAccessibility());
  // The capture surface is aimed at the display the session pinned, the registry's main one.
  EXPECT_EQ(service.surface->preferredDisplayID(), std::optional<std::uint32_t>(bench.displays->mainDisplayID()));
  EXPECT_EQ(bench.journal->count("lan.start"), 1u);
  EXPECT_EQ(bench.journal->count("p2p.start"), 1u);

  bench.onMain([&] { service.stopHosting(); });
  EXPECT_FALSE(service.isRunning.get());
  EXPECT_EQ(service.surface->preferredDisplayID(), std::nullopt);
  EXPECT_EQ(bench.journal->count("lan.stop"), 1u);
  EXPECT_EQ(bench.journal->count("p2p.stop"), 1u);
}

TEST(HostNeighbourFactory, ScreenChangesReachObserversUntilTheyAreRemoved) {
  FactoryBench bench;
  auto centers = bench.factory->notificationCenters();
  int screenChanges = 0;
  int wakes = 0;
  using Event = SystemNotificationCenters::Event;
  const auto token = centers->addObserver(Event::screenParametersChanged, [&] { ++screenChanges; });
  centers->addObserver(Event::didWake, [&] { ++wakes; });

  bench.displays->add(SimDisplayRegistry::makeRecord(7, "Second", {1920, 0, 1280, 800}));
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(screenChanges, 1);
  EXPECT_EQ(wakes, 0);
  bench.systemEvents->post(SystemEvent::didWake);
  bench.systemEvents->post(SystemEvent::willSleep);
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(wakes, 1);

  centers->removeObserver(token);
  bench.displays->remove(7);
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(screenChanges, 1);
}

TEST(HostNeighbourFactory, ADesktopGetsTheRealWindowActionsWiredToTheSession) {
  FactoryBench bench(/*withDesktop=*/true);
  auto& service = bench.make();
  auto* actions = dynamic_cast<HostWindowActions*>(service.windowActions.get());
  ASSERT_NE(actions, nullptr);
  EXPECT_NE(dynamic_cast<TextInputFocusService*>(service.textFocus.get()), nullptr);
  auto& workspace = static_cast<SimWorkspace&>(*bench.backends.desktop.workspace);
  workspace.add({600, "org.example.Editor", "Editor", ActivationPolicy::regular});
  workspace.activate(600);

  bench.onMain([&] { service.isScreenLocked.set(true); });
  bench.onMain([&] { actions->perform(msg::WindowAction{17, "", 0}, HostClientID{Uuid::random()}); });
  EXPECT_TRUE(workspace.hideRequests().empty());
  bench.onMain([&] { service.isScreenLocked.set(false); });
  bench.onMain([&] { actions->perform(msg::WindowAction{17, "", 0}, HostClientID{Uuid::random()}); });
  EXPECT_EQ(workspace.hideRequests(), std::vector<ProcessID>{600});
}

TEST(HostNeighbourFactory, WithoutADesktopWindowActionsAreStandIns) {
  FactoryBench bench;
  auto& service = bench.make();
  EXPECT_EQ(dynamic_cast<HostWindowActions*>(service.windowActions.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TextInputFocusService*>(service.textFocus.get()), nullptr);
}

// With the X session's parts (here their simulated backends) the desktop services are the real
// ones, wired to the session; without them, stand-ins.
TEST(HostNeighbourFactory, TheDesktopsPartsGiveTheRealCursorAppActionsStillsAndLogs) {
  FactoryBench bench(/*withDesktop=*/true);
  bench.backends.cursor = std::make_shared<SimCursorSource>();
  auto& service = bench.make();
  EXPECT_NE(dynamic_cast<LocalCursorService*>(service.cursorService.get()), nullptr);
  EXPECT_NE(dynamic_cast<BackdropStillCache*>(service.backdropCache.get()), nullptr);
  auto* actions = dynamic_cast<DesktopAppActions*>(service.appActions.get());
  ASSERT_NE(actions, nullptr);
  auto& workspace = static_cast<SimWorkspace&>(*bench.backends.desktop.workspace);
  workspace.add({600, "org.example.Editor", "Editor", ActivationPolicy::regular});

  // The session's lock refuses; its activation brings the application forward.
  bench.onMain([&] { service.isScreenLocked.set(true); });
  bench.onMain([&] { actions->perform(1, "org.example.Editor", HostClientID{Uuid::random()}); });
  EXPECT_TRUE(workspace.hideRequests().empty());
  bench.onMain([&] { service.isScreenLocked.set(false); });
  bench.onMain([&] { actions->perform(3, "org.example.Editor", HostClientID{Uuid::random()}); });
  EXPECT_EQ(workspace.bringForwardRequests(), std::vector<ProcessID>{600});
  EXPECT_EQ(workspace.showWindowsRequests(), std::vector<ProcessID>{600});
}

TEST(HostNeighbourFactory, WithoutTheirPartsTheCursorAppActionsAndLogsAreStandIns) {
  FactoryBench bench;
  auto& service = bench.make();
  EXPECT_EQ(dynamic_cast<LocalCursorService*>(service.cursorService.get()), nullptr);
  EXPECT_EQ(dynamic_cast<DesktopAppActions*>(service.appActions.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RecorderSessionLogs*>(service.sessionLogs.get()), nullptr);
  // Stills need no desktop.
  EXPECT_NE(dynamic_cast<BackdropStillCache*>(service.backdropCache.get()), nullptr);
}

TEST(HostNeighbourFactory, KeepMacSilentAndTheCameraAskTheSystemWhenTheyNeedItsAnswer) {
  FactoryBench bench;
  auto& service = bench.make();
  bench.approvals->setAccessibilityTrusted(false);
  bench.onMain([&] { service.setHostMute(true, std::nullopt, "This Mac"); });
  EXPECT_FALSE(service.muteHostHeld.get()) << "no watch for local input without accessibility";

  bench.approvals->setAccessibilityTrusted(true);
  bench.onMain([&] { service.setHostMute(true, std::nullopt, "This Mac"); });
  EXPECT_TRUE(service.muteHostHeld.get());

  ASSERT_TRUE(service.hostingHooks.cameraAuthorized);
  EXPECT_TRUE(service.hostingHooks.cameraAuthorized());
  bench.approvals->setCameraAuthorization(CameraAuthorization::notDetermined);
  EXPECT_FALSE(service.hostingHooks.cameraAuthorized());
}

// A viewer's pipeline is made as the viewer is cleared to be served: its input source is made
// then, on the injection queue, before the viewer sends anything (a source made by the first
// event can lose that event on a seat whose devices come with the source).
TEST(HostNeighbourFactory, AViewersPipelineMakesTheInputSourceBeforeItsFirstEvent) {
  FactoryBench bench;
  bench.make();
  auto poster = std::dynamic_pointer_cast<SimEventPoster>(bench.backends.input.poster);
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->sourceAttempts(), 0);
  std::shared_ptr<HostClientPipelinePort> pipeline;
  bench.onMain([&] { pipeline = bench.factory->makePipeline(HostClientID{Uuid::random()}, PipelineClosures{}); });
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(poster->sourceAttempts(), 1);
  EXPECT_TRUE(poster->posted().empty());
  bench.onMain([&] { pipeline.reset(); });
}

TEST(HostNeighbourFactory, ThePresenceAndPowerBackendsGetTheRealServicesWiredToTheSession) {
  FactoryBench bench;
  auto watch = std::make_shared<SimLocalInputWatch>();
  auto hold = std::make_shared<SimLocalInputHold>();
  auto screenLock = std::make_shared<SimScreenLockWatch>();
  auto platform = std::make_shared<SimPowerManagement>();
  auto power = std::make_shared<HostPower>(bench.scheduler, platform);
  bench.backends.localInput = watch;
  bench.backends.inputHold = hold;
  bench.backends.screenLock = screenLock;
  bench.backends.focusHold = std::make_shared<SimFocusHold>();
  bench.factory = std::make_unique<HostNeighbourFactory>(
      HostNeighbourFactory::Environment{bench.scheduler, bench.scheduler, *bench.defaults, bench.backends, nullptr, power});
  auto& service = bench.make();
  EXPECT_NE(dynamic_cast<LocalActivityMonitor*>(service.localActivity.get()), nullptr);
  EXPECT_NE(dynamic_cast<DesktopNotificationFocusPark*>(service.notificationFocusPark.get()), nullptr);
  EXPECT_NE(dynamic_cast<LocalInputLock*>(service.localInputLock.get()), nullptr);
  EXPECT_NE(dynamic_cast<LockStateMonitor*>(service.lockMonitor.get()), nullptr);
  EXPECT_EQ(&service.power(), power.get());

  bench.onMain([&] { service.startHostingWhenReady(); });
  bench.scheduler.advance(1);
  ASSERT_TRUE(service.isRunning.get());
  EXPECT_TRUE(screenLock->isStarted());
  screenLock->report(true);
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(service.isScreenLocked.get());
  bench.onMain([&] { service.setKeepActive(true); });
  EXPECT_EQ(platform->awakeHolds(), std::vector<std::string>{"Tavrel — Keep Active"});

  bench.onMain([&] { service.stopHosting(); });
  EXPECT_FALSE(screenLock->isStarted());
  EXPECT_TRUE(platform->awakeHolds().empty());
}

TEST(HostNeighbourFactory, WithoutPresenceBackendsTheServicesAreStandIns) {
  FactoryBench bench;
  auto& service = bench.make();
  EXPECT_EQ(dynamic_cast<LocalActivityMonitor*>(service.localActivity.get()), nullptr);
  EXPECT_EQ(dynamic_cast<LocalInputLock*>(service.localInputLock.get()), nullptr);
  EXPECT_EQ(dynamic_cast<LockStateMonitor*>(service.lockMonitor.get()), nullptr);
  EXPECT_EQ(dynamic_cast<HostPower*>(&service.power()), nullptr);
}

TEST(HostNeighbourFactory, WithoutTablesOrOverlaysTheCurtainFadeAndOutlinesAreStandIns) {
  FactoryBench bench;
  auto& service = bench.make();
  EXPECT_FALSE(std::dynamic_pointer_cast<GammaCurtainOverlay>(service.curtain));
  EXPECT_FALSE(std::dynamic_pointer_cast<GammaDisplayFade>(service.displayFade));
  EXPECT_FALSE(std::dynamic_pointer_cast<ShapedCaptureRegionOverlay>(service.overlay));
}

// The curtain darkens the screens only where something shows them again: the escape shortcut,
// or the watch for somebody using this computer (GNOME on Wayland has only the watch).
TEST(HostNeighbourFactory, TheCurtainIsOfferedOnlyWithAWayBack) {
  struct Case {
    bool shortcut;
    bool watch;
    bool offered;
  };
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    SCOPED_TRACE(std::string("shortcut=") + (c.shortcut ? "1" : "0") + " watch=" + (c.watch ? "1" : "0"));
    FactoryBench bench;
    auto gamma = std::make_shared<SimOutputGamma>();
    gamma->addOutput(62, 1, SimOutputGamma::linearRamp(256));
    bench.backends.gamma = gamma;
    if (c.shortcut) bench.backends.keys = makeKeyMonitors(KeyMonitorsKind::simulated);
    if (c.watch) bench.backends.localInput = std::make_shared<SimLocalInputWatch>();
    auto& service = bench.make();
    EXPECT_EQ(std::dynamic_pointer_cast<GammaCurtainOverlay>(service.curtain) != nullptr, c.offered);
    EXPECT_EQ(service.curtain->unavailableReason().has_value(), !c.offered);
    EXPECT_TRUE(std::dynamic_pointer_cast<GammaDisplayFade>(service.displayFade)) << "the fade needs no way back";
  }
}

// A run killed while the curtain was up left the table black; the next start puts it back
// before anything else, and its curtain and fade darken through the same tables.
TEST(HostNeighbourFactory, AStartRepairsWhatACrashedRunLeftDarkAndDarkensThroughTheSameTables) {
  FactoryBench bench;
  auto gamma = std::make_shared<SimOutputGamma>();
  const GammaRamp chosen = SimOutputGamma::linearRamp(256);
  gamma->addOutput(62, 1, chosen);
  bench.backends.gamma = gamma;
  // Its escape shortcut is the way back from the curtain.
  bench.backends.keys = makeKeyMonitors(KeyMonitorsKind::simulated);
  bench.backends.overlays = std::make_shared<SimOverlayWindows>();
  bench.backends.displayName = ":5";
  {
    GammaGuard crashed(StoragePaths::state() / "display-gamma.json", ":5");
    ASSERT_TRUE(crashed.record(gamma->outputs()));
  }
  gamma->changeRamp(62, GammaRamp::black(256));

  auto& service = bench.make();
  EXPECT_EQ(gamma->ramp(62), chosen);
  ASSERT_TRUE(std::dynamic_pointer_cast<ShapedCaptureRegionOverlay>(service.overlay));
  const auto curtain = std::dynamic_pointer_cast<GammaCurtainOverlay>(service.curtain);
  ASSERT_TRUE(curtain);
  bench.onMain([&] { curtain->show(1, false, {}); });
  EXPECT_EQ(gamma->ramp(62), GammaRamp::black(256));
  bench.onMain([&] { service.displayFade->fadeOut("fill the screen enter"); });
  bench.onMain([&] { curtain->hide(); });
  bench.scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_EQ(gamma->ramp(62), GammaRamp::black(256)) << "the fade still holds it dark";
  bench.onMain([&] { service.displayFade->fadeIn(); });
  bench.scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_EQ(gamma->ramp(62), chosen);
}

}  // namespace
}  // namespace tavrel

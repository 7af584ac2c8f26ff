#include "host/app/host_backends.h"

#include "core/logging/tavrel_log_sink.h"
#include "platform/display/sim/sim_virtual_displays.h"
#include "platform/display/virtual_displays.h"
#include "platform/storage/storage_paths.h"
#include "platform/systemevents/linux/linux_system_events.h"
#include "platform/video/video_backends.h"

namespace tavrel {

std::string HostBackends::label() const {
  return kind == Kind::x11 ? "(X display " + displayName + ")" : "(simulated display)";
}

namespace {

std::shared_ptr<SoundServer> connectHostSound() {
  auto sound = makeSoundServer(SoundServerKind::real);
  if (!sound) {
    TavrelLogSink::emit("TavrelMac: no sound server — Mac Sound and Keep Mac Silent are not available (%@)",
                        describe(sound.error()));
    return nullptr;
  }
  return *sound;
}

std::shared_ptr<CameraGraph> connectHostCamera() {
  auto camera = makeCameraGraph(CameraGraphKind::real);
  if (!camera) {
    TavrelLogSink::emit("TavrelMac: no camera graph — Tavrel Camera is not available (%@)", describe(camera.error()));
    return nullptr;
  }
  return *camera;
}

void connectHostMedia(HostBackends& backends) {
  backends.sound = connectHostSound();
  backends.camera = connectHostCamera();
  if (backends.camera) backends.cameraDecoder = makeDecoderBackend(VideoBackendKind::real);
}

}  // namespace

HostBackends HostBackends::select(const std::string& displayVariable, Executor& answers, const Clock& clock) {
  HostBackends backends;
  backends.encoder = makeEncoderBackend(VideoBackendKind::real);
  if (!displayVariable.empty()) {
    std::shared_ptr<DisplayRegistry> displays = makeDisplayRegistry(DisplayRegistryKind::real);
    std::unique_ptr<ScreenCapture> capture =
        displays ? makeScreenCapture(ScreenCaptureKind::real, *displays, answers) : nullptr;
    if (displays && capture) {
      backends.kind = Kind::x11;
      backends.displayName = displayVariable;
      backends.displays = std::move(displays);
      backends.capture = std::move(capture);
      backends.virtualDisplays = makeX11VirtualDisplays(displayVariable);
      backends.input = makeInputBackends(InputBackendKind::x11, clock, displayVariable);
      backends.desktop = makeDesktopBackends(DesktopBackendKind::x11, answers, displayVariable);
      auto events = LinuxSystemEvents::make({.displays = backends.displays, .xDisplayName = displayVariable});
      backends.systemEventSources = std::string("display changes (RandR)") +
                                    (events && events->watchesScreenSleep() ? ", screen blanking" : "") +
                                    (events && events->watchesMachineSleep() ? ", sleep and wake (logind)" : "");
      backends.systemEvents = events ? std::shared_ptr<SystemEvents>(std::move(events))
                                     : makeSystemEvents(SystemEventsKind::simulated, backends.displays);
      backends.keys = makeKeyMonitors(KeyMonitorsKind::x11, displayVariable);
      if (!backends.keys) backends.keys = makeKeyMonitors(KeyMonitorsKind::simulated);
      backends.cursor = makeCursorSource(CursorSourceKind::x11, displayVariable);
      backends.authorization = makeAuthorizationProbes(AuthorizationProbesKind::real, displayVariable);
      backends.localInput = makeLocalInputWatch(LocalInputWatchKind::x11, displayVariable);
      backends.inputHold =
          makeLocalInputHold(LocalInputHoldKind::x11, displayVariable, StoragePaths::state() / "held-input-devices.json");
      backends.screenLock = makeScreenLockWatch(ScreenLockWatchKind::bus);
      backends.focusHold = makeFocusHold(FocusHoldKind::x11, displayVariable);
      backends.power = makePowerManagement(PowerManagementKind::real, {.xDisplayName = displayVariable});
      backends.gamma = makeOutputGamma(OutputGammaKind::x11, displayVariable);
      backends.overlays = makeOverlayWindows(OverlayWindowsKind::x11, displayVariable);
      connectHostMedia(backends);
      return backends;
    }
    TavrelLogSink::emit("TavrelMac: X display %@ cannot be used — falling back to the simulated display",
                        displayVariable);
  }
  backends.kind = Kind::simulated;
  auto simulated = std::make_shared<SimDisplayRegistry>();
  backends.displays = simulated;
  backends.virtualDisplays = std::make_shared<SimVirtualDisplays>(simulated);
  backends.capture = makeScreenCapture(ScreenCaptureKind::simulated, *backends.displays, answers);
  backends.input = makeInputBackends(InputBackendKind::simulated, clock);
  backends.systemEvents = makeSystemEvents(SystemEventsKind::simulated, backends.displays);
  backends.systemEventSources = "display changes (simulated)";
  backends.keys = makeKeyMonitors(KeyMonitorsKind::simulated);
  backends.authorization = makeAuthorizationProbes(AuthorizationProbesKind::simulated);
  backends.screenLock = makeScreenLockWatch(ScreenLockWatchKind::bus);
  backends.power = makePowerManagement(PowerManagementKind::real);
  connectHostMedia(backends);
  return backends;
}

}  // namespace tavrel

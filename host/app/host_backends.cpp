#include "host/app/host_backends.h"

#include "core/logging/tavrel_log_sink.h"
#include "platform/authorization/linux/linux_authorization_probes.h"
#include "platform/display/sim/sim_virtual_displays.h"
#include "platform/display/virtual_displays.h"
#include "platform/gnome/gnome_wayland_desktop.h"
#include "platform/portal/portal_desktop.h"
#include "platform/storage/storage_paths.h"
#include "platform/system/environment.h"
#include "platform/systemevents/linux/linux_system_events.h"
#include "platform/video/video_backends.h"

namespace tavrel {

HostDisplayEnvironment HostDisplayEnvironment::fromProcess() {
  return {Environment::variable("DISPLAY").value_or(""), Environment::variable("WAYLAND_DISPLAY").value_or(""),
          Environment::variable("XDG_SESSION_TYPE").value_or(""),
          Environment::variable("DBUS_SESSION_BUS_ADDRESS").value_or("")};
}

bool HostDisplayEnvironment::isWayland() const {
  if (!sessionType.empty()) return sessionType == "wayland";
  return !waylandDisplay.empty();
}

std::string HostBackends::label() const {
  switch (kind) {
    case Kind::gnomeWayland:
      return "(GNOME on Wayland, " + displayName + ")";
    case Kind::portalWayland:
      return "(Wayland through the desktop portal, " + displayName + ")";
    case Kind::x11:
      return "(X display " + displayName + ")";
    case Kind::simulated:
      break;
  }
  return "(simulated display)";
}

namespace {

std::shared_ptr<SoundServer> connectHostSound() {
  auto sound = makeSoundServer(SoundServerKind::real);
  if (!sound) {
    TavrelLogSink::emit(
        "TavrelMac: no sound server — Computer Sound and Keep This Computer Silent are not available (%@)",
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

// The compositor's own displays, capture, input, virtual monitors and pointer, through its
// remote-desktop interfaces; none when they do not answer. Its X bridge (DISPLAY, when the
// session runs one) serves what reaches every X client of the session alike: the keyboard
// layout, pointer settings and the clipboard, which the compositor keeps in step with its own.
std::optional<HostBackends> selectGnomeWayland(const HostDisplayEnvironment& environment, Executor& answers,
                                               const Clock& clock) {
  // Without an X bridge, the clipboard through the compositor's remote-desktop session.
  std::optional<GnomeWaylandDesktop> desktop =
      GnomeWaylandDesktop::connect(environment.sessionBus, environment.display.empty());
  if (!desktop) return std::nullopt;
  HostBackends backends;
  backends.kind = HostBackends::Kind::gnomeWayland;
  backends.displayName = environment.waylandDisplay.empty() ? "wayland-0" : environment.waylandDisplay;
  std::shared_ptr<DisplayRegistry> displays = desktop->displays;
  backends.displays = displays;
  backends.virtualDisplays = desktop->virtualDisplays;
  backends.input = makeInputBackends(environment.display.empty() ? InputBackendKind::simulated : InputBackendKind::x11,
                                     clock, environment.display);
  std::shared_ptr<EventPoster> poster = desktop->poster;
  backends.input.poster = poster;
  if (desktop->pasteboard) backends.input.pasteboard = desktop->pasteboard;
  backends.capture = std::move(desktop->capture);
  backends.cursor = desktop->cursor;
  // No X client sees a Wayland session's windows: its applications come from the
  // accessibility bus alone.
  backends.desktop = makeDesktopBackends(DesktopBackendKind::accessibilityBus, answers);
  if (!backends.desktop.workspace) {
    TavrelLogSink::emit(
        "TavrelMac: the accessibility bus does not answer — the applications, windows, menus and text focus are not "
        "available");
  }
  backends.gamma = desktop->gamma;
  if (!backends.gamma) {
    backends.noDarkening = "the compositor offers no colour table of a screen to darken (its monitors are virtual ones)";
  }
  backends.localInput = desktop->localInput;
  auto events = LinuxSystemEvents::make({.displays = displays, .watchScreenSaver = false});
  backends.systemEventSources = std::string("display changes (the compositor's)") +
                                (events && events->watchesMachineSleep() ? ", sleep and wake (logind)" : "");
  backends.systemEvents = events ? std::shared_ptr<SystemEvents>(std::move(events))
                                 : makeSystemEvents(SystemEventsKind::simulated, displays);
  // GNOME 43 lets no program watch for a shortcut pressed anywhere, hold the seat's own devices
  // or keep a window above every other: said once, here. Hide Screen is still offered, since
  // using this computer shows the screen again through the idle monitor.
  backends.keys = nullptr;
  TavrelLogSink::emit(
      "TavrelMac: GNOME on Wayland offers no desktop-wide shortcut, input lock or window above all others — Hide "
      "Screen's shortcut, holding this computer's input under it and the capture outlines are not available; using "
      "this computer's own mouse or keyboard shows a hidden screen again");
  // Input may be injected while the compositor lets this host drive a remote-desktop session.
  backends.authorization = std::make_shared<LinuxAuthorizationProbes>(LinuxAuthorizationProbes::Options{
      .accessibilityProbe = [poster] { return poster->source().has_value(); }});
  backends.screenLock = makeScreenLockWatch(ScreenLockWatchKind::bus);
  backends.power = makePowerManagement(PowerManagementKind::real, {.sessionBusAddress = environment.sessionBus});
  return backends;
}

// A Wayland desktop without GNOME's interfaces, through its desktop portal: displays, capture
// and (where its back end offers it) input in one screen-sharing session, which the person may
// be asked to allow. Its X bridge serves the keyboard layout, pointer settings and clipboard as
// on GNOME.
std::optional<HostBackends> selectPortalWayland(const HostDisplayEnvironment& environment, const Clock& clock) {
  std::optional<PortalDesktop> desktop =
      PortalDesktop::connect(environment.sessionBus, StoragePaths::state() / "portal-restore-token");
  if (!desktop) return std::nullopt;
  HostBackends backends;
  backends.kind = HostBackends::Kind::portalWayland;
  backends.displayName = environment.waylandDisplay.empty() ? "wayland-0" : environment.waylandDisplay;
  std::shared_ptr<DisplayRegistry> displays = desktop->displays;
  backends.displays = displays;
  backends.input = makeInputBackends(environment.display.empty() ? InputBackendKind::simulated : InputBackendKind::x11,
                                     clock, environment.display);
  backends.input.poster = desktop->poster;
  backends.capture = std::move(desktop->capture);
  auto events = LinuxSystemEvents::make({.displays = displays, .watchScreenSaver = false});
  backends.systemEventSources = std::string("display changes (the desktop portal's)") +
                                (events && events->watchesMachineSleep() ? ", sleep and wake (logind)" : "");
  backends.systemEvents = events ? std::shared_ptr<SystemEvents>(std::move(events))
                                 : makeSystemEvents(SystemEventsKind::simulated, displays);
  backends.keys = makeKeyMonitors(KeyMonitorsKind::simulated);
  backends.authorization = std::make_shared<LinuxAuthorizationProbes>(LinuxAuthorizationProbes::Options{
      .accessibilityProbe = [session = desktop->session] {
        return session->snapshot().state != DesktopPortalSession::State::declined;
      }});
  backends.screenLock = makeScreenLockWatch(ScreenLockWatchKind::bus);
  backends.power = makePowerManagement(PowerManagementKind::real, {.sessionBusAddress = environment.sessionBus});
  if (desktop->session->offersInput()) {
    TavrelLogSink::emit("TavrelMac: this Wayland session is shared through the desktop portal (screen casts and "
                        "remote input; this computer may ask once to allow it)");
  } else {
    TavrelLogSink::emit("TavrelMac: this Wayland session is shared through the desktop portal (screen casts only) — "
                        "input is not available on this desktop; the screen is still shown");
  }
  return backends;
}

}  // namespace

HostBackends HostBackends::select(const HostDisplayEnvironment& environment, Executor& answers, const Clock& clock) {
  if (environment.isWayland()) {
    if (std::optional<HostBackends> gnome = selectGnomeWayland(environment, answers, clock)) {
      gnome->encoder = makeEncoderBackend(VideoBackendKind::real);
      connectHostMedia(*gnome);
      return std::move(*gnome);
    }
    if (std::optional<HostBackends> portal = selectPortalWayland(environment, clock)) {
      portal->encoder = makeEncoderBackend(VideoBackendKind::real);
      connectHostMedia(*portal);
      return std::move(*portal);
    }
    TavrelLogSink::emit(
        "TavrelMac: this Wayland session's compositor offers neither GNOME remote-desktop interfaces nor a desktop "
        "portal with screen casts — falling back to the simulated display");
  }
  HostBackends backends;
  backends.encoder = makeEncoderBackend(VideoBackendKind::real);
  const std::string& displayVariable = environment.display;
  if (!environment.isWayland() && !displayVariable.empty()) {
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
  // Nothing draws on the simulated display, so no capture can read it: the capture finds no
  // display, and a viewer is told so at once (SessionCaptureManager's displaysCannotBeCaptured).
  static SimDisplayRegistry nothingToCapture{std::vector<DisplayRecord>{}};
  backends.capture = makeScreenCapture(ScreenCaptureKind::simulated, nothingToCapture, answers);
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

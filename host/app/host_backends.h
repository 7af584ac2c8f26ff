#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/capture/screen_capture.h"
#include "platform/cursor/cursor_source.h"
#include "platform/display/display_registry.h"
#include "platform/display/output_gamma.h"
#include "platform/display/virtual_displays.h"
#include "platform/audio/sound_server.h"
#include "platform/camera/camera_graph.h"
#include "platform/authorization/authorization_probes.h"
#include "platform/input/input_backends.h"
#include "platform/keys/key_monitors.h"
#include "platform/power/power_management.h"
#include "platform/presence/focus_hold.h"
#include "platform/presence/local_input_hold.h"
#include "platform/presence/local_input_watch.h"
#include "platform/presence/screen_lock_watch.h"
#include "platform/overlay/overlay_windows.h"
#include "platform/systemevents/system_events.h"
#include "platform/video/decoder_backend.h"
#include "platform/video/encoder_backend.h"
#include "platform/workspace/desktop_backends.h"

namespace tavrel {

// What the process's environment says about the desktop it runs in.
struct HostDisplayEnvironment {
  std::string display;         // DISPLAY: an X server (on Wayland, the compositor's X bridge)
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string sessionType;     // XDG_SESSION_TYPE, as the login manager set it
  std::string sessionBus;      // DBUS_SESSION_BUS_ADDRESS; the default session bus when empty

  static HostDisplayEnvironment fromProcess();
  // A Wayland session: the login manager says so, or (when it says nothing) a Wayland display
  // is named. An X11 session that also names a nested Wayland display stays X11.
  bool isWayland() const;
  bool operator==(const HostDisplayEnvironment&) const = default;
};

// The platform pieces the host program drives, picked in one place:
// - in a Wayland session whose compositor offers GNOME's remote-desktop interfaces on the
//   session bus, its display registry, screen capture and input through them;
// - in another Wayland session whose desktop portal offers screen casts (KDE Plasma, wlroots
//   compositors), its displays, capture and input through the portal;
// - with an X display that answers (DISPLAY set and the server reachable with RandR), its
//   display registry, screen capture and input;
// - otherwise the simulated ones. A Wayland session without those interfaces or a portal is
//   not captured through its X bridge, which shows only the bridge's own windows.
struct HostBackends {
  enum class Kind { gnomeWayland, portalWayland, x11, simulated };

  Kind kind = Kind::simulated;
  // The X display's name when kind is x11, the Wayland display's when gnomeWayland or
  // portalWayland.
  std::string displayName;
  std::shared_ptr<DisplayRegistry> displays;
  // The displays the host makes itself: Fill the Screen, added displays, the headless display.
  std::shared_ptr<VirtualDisplays> virtualDisplays;
  std::unique_ptr<ScreenCapture> capture;
  InputBackends input;
  std::shared_ptr<EncoderBackend> encoder;
  // The desktop's applications and windows (the X session's, or on GNOME Wayland the
  // accessibility bus's); empty with the simulated display.
  DesktopBackends desktop;
  // Display changes, the displays' and the machine's sleep and wake.
  std::shared_ptr<SystemEvents> systemEvents;
  // The host's own keyboard shortcuts; none where the desktop lets no program watch for them.
  std::shared_ptr<KeyMonitors> keys;
  // The displays' scan-out tables (the curtain and the display fade) and the windows laid over
  // the desktop (the capture outlines); none with the simulated display.
  std::shared_ptr<OutputGamma> gamma;
  // Why there are no tables where the desktop has a reason of its own; empty otherwise.
  std::string noDarkening;
  std::shared_ptr<OverlayWindows> overlays;
  // The pointer's image and place for clients that draw it themselves; none with the simulated
  // display (nothing moves its pointer) or an X server without XFIXES.
  std::shared_ptr<CursorSource> cursor;
  // Accessibility and camera approvals.
  std::shared_ptr<AuthorizationProbes> authorization;
  // The person at this computer: their input watched (the X session's, or the compositor's idle
  // monitor; none with the simulated display) and held back under the curtain (the X session's
  // only), and whether the screen is locked (the buses'; none without either bus).
  std::shared_ptr<LocalInputWatch> localInput;
  std::shared_ptr<LocalInputHold> inputHold;
  std::shared_ptr<ScreenLockWatch> screenLock;
  // The X session's keyboard focus, parked for notifications while nobody is here; none with
  // the simulated display.
  std::shared_ptr<FocusHold> focusHold;
  // The machine's power management; its X parts only with an X display.
  std::shared_ptr<PowerManagement> power;
  // The desktop's sound server (PipeWire), whatever the display; none when none answers.
  std::shared_ptr<SoundServer> sound;
  // The desktop's camera graph (PipeWire), where the virtual camera is published and this
  // computer's camera read, whatever the display; none when none answers. With it, the decoder
  // of the phones' camera frames.
  std::shared_ptr<CameraGraph> camera;
  std::shared_ptr<DecoderBackend> cameraDecoder;
  // Which system announcements this host hears, for the start-up line.
  std::string systemEventSources;

  // "(GNOME on Wayland, wayland-0)", "(Wayland through the desktop portal, wayland-1)",
  // "(X display :5)" or "(simulated display)", for the start-up line.
  std::string label() const;

  // `answers` is where the simulated capture answers; `clock` times simulated input.
  static HostBackends select(const HostDisplayEnvironment& environment, Executor& answers, const Clock& clock);
};

}  // namespace tavrel

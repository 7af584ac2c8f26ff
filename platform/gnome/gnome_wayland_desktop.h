#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/capture/screen_capture.h"
#include "platform/cursor/cursor_source.h"
#include "platform/display/display_registry.h"
#include "platform/display/output_gamma.h"
#include "platform/display/virtual_displays.h"
#include "platform/input/event_poster.h"
#include "platform/input/pasteboard.h"
#include "platform/presence/local_input_watch.h"

namespace tavrel {

// A GNOME Wayland session's own pieces, through its compositor's remote-desktop interfaces on
// the session bus (ScreenCast, RemoteDesktop, DisplayConfig, IdleMonitor): what the host
// drives instead of an X server's.
struct GnomeWaylandDesktop {
  std::shared_ptr<DisplayRegistry> displays;
  std::unique_ptr<ScreenCapture> capture;
  // Keeps the registry alive: it asks it where each display is.
  std::shared_ptr<EventPoster> poster;
  // The compositor's virtual monitors; none when it makes none.
  std::shared_ptr<VirtualDisplays> virtualDisplays;
  // The pointer from pointer-only screen casts; none when no monitor could be cast.
  std::shared_ptr<CursorSource> cursor;
  // The remote-desktop clipboard, when asked for (a session without an X bridge); none else.
  std::shared_ptr<Pasteboard> pasteboard;
  // The lit CRTCs' colour tables; none when no lit CRTC has one at connection (a headless
  // session, whose monitors are all virtual, lists no CRTC at all).
  std::shared_ptr<OutputGamma> gamma;
  // The person at the computer, through the compositor's idle monitor, told from the input
  // `poster` posts; none when the monitor does not answer.
  std::shared_ptr<LocalInputWatch> localInput;

  // None when the compositor does not offer its display list, screen casts and remote-desktop
  // sessions on `sessionBus` (the environment's session bus when empty).
  static std::optional<GnomeWaylandDesktop> connect(const std::string& sessionBus, bool withClipboard);
};

}  // namespace tavrel

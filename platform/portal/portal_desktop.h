#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/screen_capture.h"
#include "platform/display/display_registry.h"
#include "platform/input/event_poster.h"
#include "platform/portal/desktop_portal_session.h"

namespace tavrel {

// A Wayland desktop's pieces through its desktop portal (KDE Plasma, wlroots compositors and
// others that have no interfaces of their own for this): its displays, capture and input, all
// through one screen-sharing session. The session starts at once; the person may be asked.
struct PortalDesktop {
  std::shared_ptr<DesktopPortalSession> session;
  std::shared_ptr<DisplayRegistry> displays;
  std::unique_ptr<ScreenCapture> capture;
  // Posts nothing where the desktop offers no remote input (see PortalEventPoster).
  std::shared_ptr<EventPoster> poster;

  // None when no desktop portal with screen casts of monitors answers on `sessionBus` (the
  // environment's session bus when empty). The restore token is kept in `tokenFile`.
  static std::optional<PortalDesktop> connect(const std::string& sessionBus, const std::filesystem::path& tokenFile);
};

}  // namespace tavrel

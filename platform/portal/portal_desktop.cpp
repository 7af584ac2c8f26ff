#include "platform/portal/portal_desktop.h"

#include "platform/portal/portal_display_registry.h"
#include "platform/portal/portal_event_poster.h"
#include "platform/portal/portal_screen_capture.h"

namespace tavrel {

std::optional<PortalDesktop> PortalDesktop::connect(const std::string& sessionBus,
                                                    const std::filesystem::path& tokenFile) {
  auto session = DesktopPortalSession::open({.busAddress = sessionBus, .tokenFile = tokenFile});
  if (!session) return std::nullopt;
  PortalDesktop desktop;
  desktop.session = session;
  desktop.displays = PortalDisplayRegistry::make(session);
  desktop.capture = std::make_unique<PortalScreenCapture>(session);
  desktop.poster = std::make_shared<PortalEventPoster>(session);
  session->start();
  return desktop;
}

}  // namespace tavrel

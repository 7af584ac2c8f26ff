#include "platform/gnome/gnome_wayland_desktop.h"

#include "platform/capture/linux/mutter_screen_capture.h"
#include "platform/cursor/linux/mutter_cursor_source.h"
#include "platform/display/linux/mutter_display_registry.h"
#include "platform/display/linux/mutter_output_gamma.h"
#include "platform/display/linux/mutter_virtual_displays.h"
#include "platform/input/linux/mutter_event_poster.h"
#include "platform/input/linux/mutter_pasteboard.h"
#include "platform/presence/linux/mutter_idle_input_watch.h"

namespace tavrel {

std::optional<GnomeWaylandDesktop> GnomeWaylandDesktop::connect(const std::string& sessionBus, bool withClipboard) {
  GnomeWaylandDesktop desktop;
  desktop.displays = MutterDisplayRegistry::open(sessionBus);
  if (!desktop.displays) return std::nullopt;
  desktop.capture = MutterScreenCapture::open(*desktop.displays, sessionBus);
  if (!desktop.capture) return std::nullopt;
  std::unique_ptr<MutterEventPoster> poster = MutterEventPoster::open(*desktop.displays, sessionBus);
  if (!poster) return std::nullopt;
  desktop.localInput = MutterIdleInputWatch::open(poster->injections(), sessionBus);
  desktop.poster = std::shared_ptr<EventPoster>(poster.release(),
                                                [displays = desktop.displays](EventPoster* gone) { delete gone; });
  desktop.virtualDisplays = MutterVirtualDisplays::open(desktop.displays, sessionBus);
  desktop.cursor = MutterCursorSource::open(desktop.displays, sessionBus);
  if (withClipboard) desktop.pasteboard = MutterPasteboard::open(sessionBus);
  std::shared_ptr<OutputGamma> gamma = MutterOutputGamma::open(desktop.displays, sessionBus);
  if (gamma && !gamma->outputs().empty()) desktop.gamma = std::move(gamma);
  return desktop;
}

}  // namespace tavrel

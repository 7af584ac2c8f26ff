#pragma once

#include <optional>

#include "core/models/client_capabilities.h"
#include "core/models/tavrel_message_enums.h"

namespace tavrel {

// The screen the reference client says it has, as a phone tells the host in its capabilities:
// its size in points, its pixels per point and how it views the host's display. In the
// workstation mode the host streams its whole display, for the client to fit to its screen; in
// the peep mode it streams a window of the phone's shape onto the middle of the display.
struct ClientScreen {
  static constexpr const char* usage =
      "  --screen WxH  the screen size in points the client announces (default 393x852, a phone's)\n"
      "  --scale S    its pixels per point, 0.5 to 4 (default 3)\n"
      "  --viewport workstation|peep  workstation: the host streams its whole display (default);\n"
      "               peep: a window of the screen's shape onto the middle of the display\n";

  double pointsWidth = 393;
  double pointsHeight = 852;
  double scale = 3;
  ViewportMode viewportMode = ViewportMode::workstation;

  // Takes the option at argv[i] (and its value, advancing i): none when it is not a screen
  // option, false when its value is missing or malformed.
  std::optional<bool> take(int argc, char** argv, int& i);
  // Fills the size fields and the viewport mode of `caps`.
  void describe(ClientCapabilities& caps) const;
};

}  // namespace tavrel

#pragma once

#include <string>

#include "platform/accessibility/sim/sim_accessibility.h"

namespace tavrel {

// How a simulated application's window answers.
struct SimWindowOptions {
  AXPoint position;
  AXSize size{800, 600};
  // How long the application takes to carry out a button press or a write.
  double effectDelay = 0.2;
  // False: presses and writes are accepted but change nothing (a stuck application).
  bool responds = true;
  // What the buttons' actions and the writes answer.
  AXError actionResult = AXError::success;
  bool hasButtons = true;
  bool buttonsEnabled = true;
  bool fullScreenSettable = true;
  bool positionSettable = true;
  // The frame a zoom toggles to.
  AXPoint zoomedPosition{0, 25};
  AXSize zoomedSize{1920, 1055};
};

struct SimWindow {
  AXElement window;
  AXElement closeButton;
  AXElement minimizeButton;
  AXElement zoomButton;
};

// A window of `app` (owned by `pid`) with close, minimize and zoom buttons, settable
// position, size and full screen, and the effects of each taking `effectDelay`. It becomes the
// application's "AXFocusedWindow" and "AXMainWindow".
SimWindow addSimWindow(SimAccessibility& ax, const AXElement& app, ProcessID pid, const SimWindowOptions& options = {});

// An item with the identifier in the application's Window menu (menu bar, "Window" bar item,
// menu, item); pressing it answers `pressResult`.
AXElement addSimWindowMenuItem(SimAccessibility& ax, const AXElement& app, ProcessID pid, const std::string& identifier,
                               bool enabled = true, AXError pressResult = AXError::success);

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/display/display_registry.h"

struct sd_bus_message;

namespace tavrel {

// A physical monitor as the compositor's DisplayConfig lists it (connected, maybe unused).
struct MutterMonitor {
  std::string connector;  // "eDP-1", "HDMI-1", "Meta-0": what ScreenCast.RecordMonitor takes
  std::string vendor;
  std::string product;
  std::string serial;
  DisplayPixelSize currentMode;  // 0 x 0 when no mode is current (the monitor is unused)
  bool builtIn = false;
  // The panel's size as it stands unturned; 0 when unknown (virtual monitors have none).
  double widthMm = 0;
  double heightMm = 0;
  bool operator==(const MutterMonitor&) const = default;
};

// A region of the desktop: one monitor, or several showing the same picture.
struct MutterLogicalMonitor {
  int x = 0;
  int y = 0;
  double scale = 1;
  std::uint32_t transform = 0;  // 0 normal, 1-3 turned by 90/180/270 degrees, 4-7 the same flipped
  bool primary = false;
  std::vector<std::string> connectors;
  bool operator==(const MutterLogicalMonitor&) const = default;
};

// What DisplayConfig.GetCurrentState answers, as far as the display table needs it.
struct MutterDisplayState {
  std::vector<MutterMonitor> monitors;
  std::vector<MutterLogicalMonitor> logicalMonitors;
  // Layout mode "logical": positions are in logical pixels and a monitor of scale 2 covers half
  // its pixels; otherwise ("physical") positions and sizes are the monitors' pixels.
  bool logicalLayout = false;
  bool operator==(const MutterDisplayState&) const = default;

  // Reads a GetCurrentState reply; an error text when it is not one. Beyond kMaxEntries
  // monitors (or modes, or logical monitors) the rest is left out.
  static std::expected<MutterDisplayState, std::string> read(sd_bus_message* reply);
  static constexpr int kMaxEntries = 64;
  // Takes the monitors' physical sizes from a GetResources reply (its outputs, by connector);
  // false when it is not one.
  bool readPhysicalSizes(sd_bus_message* resources);

  // The display table: one display per monitor of a logical monitor (the others of the same
  // logical monitor mirror its first), main first. Frames are in points: in the logical layout
  // the logical monitor's position and the mode's size / scale, with that scale; in the
  // physical layout (positions in pixels) position and mode size, scale 1, so that frames
  // never overlap whatever scales the monitors have. Sizes (also the physical height) are turned
  // with the monitor. The primary logical
  // monitor holds the main display, else the one at the origin, else the first. `idOf` names
  // each monitor's display. `poweredOn` false (the compositor blanked every monitor) marks all
  // of them inactive.
  std::vector<DisplayRecord> table(const std::function<DisplayID(const MutterMonitor&)>& idOf,
                                   bool poweredOn = true) const;
};

}  // namespace tavrel

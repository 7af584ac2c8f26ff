#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// One display the host offers a client for capture (sent as a list in `displayList`).
struct CaptureDisplayDescriptor {
  std::uint32_t displayID = 0;
  std::string name;
  double widthPoints = 0;
  double heightPoints = 0;
  bool isPrimary = false;
  bool isActive = false;

  // The display's line in a display menu: its name ("Display" when it has none), whether it
  // is the main one (not said of a built-in panel), and its size in whole points, as in
  // "Studio Display (Primary) · 2560×1440".
  std::string menuLabel() const;

  bool operator==(const CaptureDisplayDescriptor&) const = default;
};

}  // namespace tavrel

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

  bool operator==(const CaptureDisplayDescriptor&) const = default;
};

}  // namespace tavrel

#pragma once

// Readable failure messages for the display registry's records.

#include <ostream>

#include "platform/display/display_registry.h"

namespace tavrel {

inline void PrintTo(const DisplayRect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << "}";
}

inline void PrintTo(const DisplayRecord& d, std::ostream* os) {
  *os << "#" << d.id << " " << d.name << " ";
  PrintTo(d.frame, os);
  *os << " scale " << d.scale << " pixels " << d.modePixels.width << "x" << d.modePixels.height
      << (d.isMain ? " main" : "") << (d.active ? "" : " inactive") << (d.builtIn ? " built-in" : "")
      << (d.mirrors != kNoDisplay ? " mirrors #" + std::to_string(d.mirrors) : "");
}

}  // namespace tavrel

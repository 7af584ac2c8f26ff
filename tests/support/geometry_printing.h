#pragma once

// Readable failure messages for the geometry records: GoogleTest finds these by argument-
// dependent lookup in namespace tavrel.

#include <ostream>

#include "core/models/geometry.h"

namespace tavrel {

inline void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << " x " << s.height; }
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << " x " << r.size.height << ")";
}

}  // namespace tavrel

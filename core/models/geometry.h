#pragma once

namespace tavrel {

// Plain geometry in points, as the wire records carry it. Equality compares numbers, so a
// NaN coordinate never equals anything.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
};

}  // namespace tavrel

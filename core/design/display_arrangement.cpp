#include "core/design/display_arrangement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace tavrel {

namespace arrangement_detail {

double minX(const Rect& r) { return r.origin.x; }
double minY(const Rect& r) { return r.origin.y; }
double maxX(const Rect& r) { return r.origin.x + r.size.width; }
double maxY(const Rect& r) { return r.origin.y + r.size.height; }

// Both shrunk by half a point on every side, so that shared edges do not count as overlap.
// A rectangle that the inset leaves empty overlaps nothing.
bool overlapsBeyondEdges(const Rect& a, const Rect& b) {
  constexpr double inset = 0.5;
  const double aw = a.size.width - 2 * inset;
  const double ah = a.size.height - 2 * inset;
  const double bw = b.size.width - 2 * inset;
  const double bh = b.size.height - 2 * inset;
  if (aw < 0 || ah < 0 || bw < 0 || bh < 0) return false;
  const double ax = a.origin.x + inset;
  const double ay = a.origin.y + inset;
  const double bx = b.origin.x + inset;
  const double by = b.origin.y + inset;
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Where `start` may slide along an edge of length `extent` at `edgeMin`..`edgeMax` and still
// share at least one point of it.
double slide(double start, double length, double edgeMin, double edgeMax) {
  const double low = edgeMin - length + 1;
  const double high = std::max(low, edgeMax - 1);
  return std::min(high, std::max(start, low));
}

// Groups displays whose spans along one axis overlap by more than half a point; sorted by
// start, the input order kept among equal starts.
template <class Start, class Extent>
std::vector<std::vector<MacDisplayEntry>> bands(std::vector<MacDisplayEntry> displays, Start start, Extent extent) {
  std::stable_sort(displays.begin(), displays.end(),
                   [&](const MacDisplayEntry& a, const MacDisplayEntry& b) { return start(a) < start(b); });
  std::vector<std::vector<MacDisplayEntry>> out;
  double end = -std::numeric_limits<double>::infinity();
  for (const auto& display : displays) {
    if (!out.empty() && start(display) < end - 0.5) {
      out.back().push_back(display);
    } else {
      out.push_back({display});
    }
    end = std::max(end, start(display) + extent(display));
  }
  return out;
}

}  // namespace arrangement_detail

std::map<std::uint32_t, Rect> DisplayArrangement::rects(const std::vector<MacDisplayEntry>& displays) const {
  std::map<std::uint32_t, Rect> out;
  for (const auto& display : displays) {
    const auto moved = origins.find(display.displayID);
    const Point origin = moved != origins.end() ? moved->second : Point{display.x, display.y};
    out[display.displayID] = Rect{origin, {display.width, display.height}};
  }
  return out;
}

std::uint32_t DisplayArrangement::mainID(const std::vector<MacDisplayEntry>& displays) const {
  if (chosenMainID) {
    for (const auto& display : displays) {
      if (display.displayID == *chosenMainID) return *chosenMainID;
    }
  }
  if (displays.empty()) return 0;
  for (const auto& display : displays) {
    if (display.isMain()) return display.displayID;
  }
  return displays.front().displayID;
}

std::vector<DisplayPlacement> DisplayArrangement::changedPlacements(const std::vector<MacDisplayEntry>& displays) const {
  std::vector<DisplayPlacement> out;
  for (const auto& display : displays) {
    if (display.kindRaw == 0) continue;
    const auto moved = origins.find(display.displayID);
    if (moved == origins.end()) continue;
    if (moved->second.x == display.x && moved->second.y == display.y) continue;
    out.push_back({display.displayID, moved->second.x, moved->second.y});
  }
  return out;
}

Rect DisplayArrangement::snapped(const Rect& rect, const std::vector<Rect>& others) {
  using namespace arrangement_detail;
  if (others.empty()) return rect;
  std::optional<Rect> best;
  double bestDistance = std::numeric_limits<double>::infinity();
  const double w = rect.size.width;
  const double h = rect.size.height;
  for (const Rect& r : others) {
    const double slideY = slide(minY(rect), h, minY(r), maxY(r));
    const double slideX = slide(minX(rect), w, minX(r), maxX(r));
    const Point candidates[] = {
        {maxX(r), slideY},      // right of r
        {minX(r) - w, slideY},  // left of r
        {slideX, minY(r) - h},  // above r
        {slideX, maxY(r)},      // below r
    };
    for (const Point& place : candidates) {
      const Rect candidate{{std::round(place.x), std::round(place.y)}, rect.size};
      const bool overlaps =
          std::any_of(others.begin(), others.end(), [&](const Rect& o) { return overlapsBeyondEdges(candidate, o); });
      if (overlaps) continue;
      const double distance = std::hypot(candidate.origin.x - rect.origin.x, candidate.origin.y - rect.origin.y);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = candidate;
      }
    }
  }
  return best.value_or(rect);
}

std::vector<MacDisplayEntry> DisplayArrangement::readingOrder(const std::vector<MacDisplayEntry>& displays) {
  if (displays.size() < 2) return displays;
  const auto joined = [](const std::vector<std::vector<MacDisplayEntry>>& groups) {
    std::vector<MacDisplayEntry> out;
    for (const auto& group : groups) {
      auto ordered = readingOrder(group);
      out.insert(out.end(), ordered.begin(), ordered.end());
    }
    return out;
  };
  const auto rows = arrangement_detail::bands(displays, [](const MacDisplayEntry& d) { return d.y; },
                          [](const MacDisplayEntry& d) { return d.height; });
  if (rows.size() >= 2) return joined(rows);
  const auto columns = arrangement_detail::bands(displays, [](const MacDisplayEntry& d) { return d.x; },
                             [](const MacDisplayEntry& d) { return d.width; });
  if (columns.size() >= 2) return joined(columns);
  auto sorted = displays;
  std::sort(sorted.begin(), sorted.end(), [](const MacDisplayEntry& a, const MacDisplayEntry& b) {
    return std::tie(a.y, a.x, a.number, a.displayID) < std::tie(b.y, b.x, b.number, b.displayID);
  });
  return sorted;
}

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/models/geometry.h"
#include "core/protocol/desk_wire.h"

namespace tavrel {

// The arrangement the user is editing for a list of displays: where displays were dragged to
// and which display was made the main one. Coordinates are the displays' own: points in the
// global display space, x to the right, y downward. Pure functions of their inputs.
struct DisplayArrangement {
  // The new top-left corner the user gave a display, by display id; a display without an entry
  // keeps its own place.
  std::map<std::uint32_t, Point> origins;
  // The display the menu bar was dropped on.
  std::optional<std::uint32_t> chosenMainID;

  // Every display's rectangle as the arrangement shows it; a later entry with the same id
  // replaces an earlier one.
  std::map<std::uint32_t, Rect> rects(const std::vector<MacDisplayEntry>& displays) const;
  // The chosen main display when it is in the list, else the first flagged main, else the
  // first; 0 for an empty list.
  std::uint32_t mainID(const std::vector<MacDisplayEntry>& displays) const;
  // The moved added displays, in list order: the computer's own displays are never moved.
  std::vector<DisplayPlacement> changedPlacements(const std::vector<MacDisplayEntry>& displays) const;

  // Where a dropped rectangle settles: flush against the nearest free edge position of one of
  // the others (sharing at least a point of edge, at whole points), else where it was dropped.
  static Rect snapped(const Rect& rect, const std::vector<Rect>& others);
  // Rows top to bottom, columns left to right inside a row, rows again inside a column, ...;
  // what overlaps in both directions sorts by y, x, number, display id.
  static std::vector<MacDisplayEntry> readingOrder(const std::vector<MacDisplayEntry>& displays);

  bool operator==(const DisplayArrangement&) const = default;
};

}  // namespace tavrel

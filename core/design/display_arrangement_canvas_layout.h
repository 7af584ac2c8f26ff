#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/design/display_arrangement.h"
#include "core/models/geometry.h"
#include "core/protocol/desk_wire.h"

namespace tavrel {

// How the arrangement canvas maps the displays onto a W x H area: scaled to leave at least 24
// points on every side and centred. Canvas coordinates have their origin top-left, y down.
// The edits a drop makes to the arrangement are worked out here too, so that the view only
// reports where the pointer went.
struct DisplayArrangementCanvasLayout {
  static constexpr double margin = 24;

  std::map<std::uint32_t, Rect> rects;  // the arrangement's rectangles, by display id
  std::uint32_t mainID = 0;
  double scale = 1;
  Point offset;

  static DisplayArrangementCanvasLayout make(const DisplayArrangement& arrangement,
                                             const std::vector<MacDisplayEntry>& displays, Size canvas);

  Rect toCanvas(const Rect& rect) const;
  // The main display's rectangle on the canvas; none when it has no rectangle.
  std::optional<Rect> mainOnCanvas() const;

  // The arrangement after display `displayID`'s tile was dragged by `translation` canvas points
  // and dropped: moved, snapped against every other display, stored as its origin. Unchanged
  // when the scale is not positive or the display has no rectangle. Any display may be given:
  // the view decides which tiles can be dragged.
  DisplayArrangement afterTileDrop(const DisplayArrangement& arrangement, std::uint32_t displayID,
                                   Size translation) const;
  // The arrangement after the menu bar was dropped at `location` on the canvas: the first
  // display (by id) whose tile contains it becomes the chosen main one; unchanged outside
  // every display.
  DisplayArrangement afterBarDrop(const DisplayArrangement& arrangement, Point location) const;

  bool operator==(const DisplayArrangementCanvasLayout&) const = default;
};

}  // namespace tavrel

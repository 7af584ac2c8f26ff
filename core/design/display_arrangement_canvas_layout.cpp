#include "core/design/display_arrangement_canvas_layout.h"

#include <algorithm>

namespace tavrel {

namespace canvas_layout_detail {

struct Bounds {
  bool isNull = true;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  void add(const Rect& r) {
    if (isNull) {
      *this = {false, r.origin.x, r.origin.y, r.origin.x + r.size.width, r.origin.y + r.size.height};
      return;
    }
    minX = std::min(minX, r.origin.x);
    minY = std::min(minY, r.origin.y);
    maxX = std::max(maxX, r.origin.x + r.size.width);
    maxY = std::max(maxY, r.origin.y + r.size.height);
  }
};

bool contains(const Rect& r, Point p) {
  return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y && p.y < r.origin.y + r.size.height;
}

}  // namespace canvas_layout_detail

DisplayArrangementCanvasLayout DisplayArrangementCanvasLayout::make(const DisplayArrangement& arrangement,
                                                                    const std::vector<MacDisplayEntry>& displays,
                                                                    Size canvas) {
  DisplayArrangementCanvasLayout layout;
  layout.rects = arrangement.rects(displays);
  layout.mainID = arrangement.mainID(displays);
  canvas_layout_detail::Bounds bounds;
  for (const auto& [id, rect] : layout.rects) bounds.add(rect);
  const double width = bounds.maxX - bounds.minX;
  const double height = bounds.maxY - bounds.minY;
  if (!bounds.isNull && width > 0 && height > 0) {
    layout.scale = std::min((canvas.width - 2 * margin) / width, (canvas.height - 2 * margin) / height);
  }
  layout.offset = {(canvas.width - width * layout.scale) / 2 - bounds.minX * layout.scale,
                   (canvas.height - height * layout.scale) / 2 - bounds.minY * layout.scale};
  return layout;
}

Rect DisplayArrangementCanvasLayout::toCanvas(const Rect& r) const {
  return {{r.origin.x * scale + offset.x, r.origin.y * scale + offset.y}, {r.size.width * scale, r.size.height * scale}};
}

std::optional<Rect> DisplayArrangementCanvasLayout::mainOnCanvas() const {
  const auto found = rects.find(mainID);
  if (found == rects.end()) return std::nullopt;
  return toCanvas(found->second);
}

DisplayArrangement DisplayArrangementCanvasLayout::afterTileDrop(const DisplayArrangement& arrangement,
                                                                 std::uint32_t displayID, Size translation) const {
  const auto found = rects.find(displayID);
  if (!(scale > 0) || found == rects.end()) return arrangement;
  Rect moved = found->second;
  moved.origin.x += translation.width / scale;
  moved.origin.y += translation.height / scale;
  std::vector<Rect> others;
  for (const auto& [id, rect] : rects) {
    if (id != displayID) others.push_back(rect);
  }
  DisplayArrangement out = arrangement;
  out.origins[displayID] = DisplayArrangement::snapped(moved, others).origin;
  return out;
}

DisplayArrangement DisplayArrangementCanvasLayout::afterBarDrop(const DisplayArrangement& arrangement,
                                                                Point location) const {
  for (const auto& [id, rect] : rects) {
    if (canvas_layout_detail::contains(toCanvas(rect), location)) {
      DisplayArrangement out = arrangement;
      out.chosenMainID = id;
      return out;
    }
  }
  return arrangement;
}

}  // namespace tavrel

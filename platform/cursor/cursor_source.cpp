#include "platform/cursor/cursor_source.h"

#include <algorithm>

#include "platform/cursor/linux/x11_cursor_source.h"
#include "platform/cursor/sim/sim_cursor_source.h"

namespace tavrel {

bool CursorImage::isBlank() const {
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 0) return false;
  }
  return true;
}

std::shared_ptr<CursorSource> makeCursorSource(CursorSourceKind kind, const std::string& displayName) {
  if (kind == CursorSourceKind::x11) return X11CursorSource::open(displayName.empty() ? nullptr : displayName.c_str());
  return std::make_shared<SimCursorSource>();
}

}  // namespace tavrel

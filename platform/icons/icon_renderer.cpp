#include "platform/icons/icon_renderer.h"

#include "platform/icons/linux/qt_icon_renderer.h"
#include "platform/icons/sim/sim_icon_renderer.h"

namespace tavrel {

std::shared_ptr<IconRenderer> makeIconRenderer(IconRendererKind kind) {
  if (kind == IconRendererKind::desktop) return std::make_shared<QtIconRenderer>();
  return std::make_shared<SimIconRenderer>();
}

}  // namespace tavrel

#include "platform/display/virtual_displays.h"

#include "platform/display/linux/randr_virtual_displays.h"

namespace tavrel {

std::unique_ptr<VirtualDisplays> makeX11VirtualDisplays(const std::string& displayName) {
  return RandrVirtualDisplays::open(displayName.empty() ? nullptr : displayName.c_str());
}

}  // namespace tavrel

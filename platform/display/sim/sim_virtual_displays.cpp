#include "platform/display/sim/sim_virtual_displays.h"

#include <algorithm>

namespace tavrel {

SimVirtualDisplays::SimVirtualDisplays(std::shared_ptr<SimDisplayRegistry> registry, DisplayPixelSize maximum)
    : registry_(std::move(registry)), maximum_(maximum) {}

std::expected<DisplayID, VirtualDisplayRefusal> SimVirtualDisplays::create(const VirtualDisplayDescriptor& descriptor,
                                                                           int x, int y) {
  ++createCount;
  if (!available) return std::unexpected(VirtualDisplayRefusal::unavailable);
  if (refuseNextCreate) {
    const auto refusal = *refuseNextCreate;
    refuseNextCreate.reset();
    return std::unexpected(refusal);
  }
  const auto& p = descriptor.pixels;
  if (p.width < 1 || p.height < 1 || p.width > maximum_.width || p.height > maximum_.height) {
    return std::unexpected(VirtualDisplayRefusal::noRoom);
  }
  const DisplayID id = nextID_++;
  own_[id] = Own{descriptor, p};
  registry_->add(SimDisplayRegistry::makeRecord(id, descriptor.name, DisplayRect{double(x), double(y), double(p.width),
                                                                                 double(p.height)}));
  return id;
}

std::vector<DisplayPixelSize> SimVirtualDisplays::modes(DisplayID id) const {
  const auto it = own_.find(id);
  if (it == own_.end()) return {};
  return {it->second.size};
}

int SimVirtualDisplays::configure(const std::vector<DisplayConfigurationStep>& steps) {
  ++configureCount;
  if (configurationStatus) return *configurationStatus;
  for (const auto& step : steps) {
    if (!registry_->isOnline(step.id)) return kConfigurationIllegal;
    const auto it = own_.find(step.id);
    if ((step.mirrorOf || step.size) && it == own_.end()) return kConfigurationIllegal;
    if (step.size && (step.size->width > it->second.descriptor.maxPixels.width ||
                      step.size->height > it->second.descriptor.maxPixels.height || step.size->width < 1 ||
                      step.size->height < 1)) {
      return kConfigurationIllegal;
    }
  }
  for (const auto& step : steps) {
    const auto own = own_.find(step.id);
    if (step.size) own->second.size = *step.size;
    const auto source = step.mirrorOf ? registry_->display(*step.mirrorOf) : std::nullopt;
    registry_->update(step.id, [&](DisplayRecord& d) {
      if (step.mirrorOf) {
        if (source && *step.mirrorOf != step.id) {
          d.frame = source->frame;
          d.mirrors = source->id;
        } else {
          d.mirrors = kNoDisplay;
          d.frame.width = own->second.size.width;
          d.frame.height = own->second.size.height;
        }
      }
      if (step.size && d.mirrors == kNoDisplay) {
        d.frame.width = step.size->width;
        d.frame.height = step.size->height;
      }
      if (step.origin && d.mirrors == kNoDisplay) {
        d.frame.x = step.origin->first;
        d.frame.y = step.origin->second;
      }
      d.visibleFrame = d.frame;
      d.modePixels = {static_cast<int>(d.frame.width), static_cast<int>(d.frame.height)};
    });
  }
  return 0;
}

void SimVirtualDisplays::terminate(DisplayID id) {
  if (!own_.erase(id)) return;
  registry_->remove(id);
}

void SimVirtualDisplays::endByOthers(DisplayID id) {
  if (!own_.erase(id)) return;
  registry_->remove(id);
  notifyTerminated(id);
}

std::vector<DisplayID> SimVirtualDisplays::ownDisplays() const {
  std::vector<DisplayID> out;
  for (const auto& [id, own] : own_) out.push_back(id);
  return out;
}

std::optional<std::uint32_t> SimVirtualDisplays::serial(DisplayID id) const {
  const auto it = own_.find(id);
  if (it == own_.end()) return std::nullopt;
  return it->second.descriptor.serial;
}

}  // namespace tavrel

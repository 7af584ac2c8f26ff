#include "platform/display/sim/sim_output_gamma.h"

#include <algorithm>

namespace tavrel {

GammaRamp SimOutputGamma::linearRamp(std::size_t size) {
  GammaRamp ramp = GammaRamp::black(size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto value = static_cast<std::uint16_t>(size > 1 ? i * 65535 / (size - 1) : 65535);
    ramp.red[i] = ramp.green[i] = ramp.blue[i] = value;
  }
  return ramp;
}

bool SimOutputGamma::setRamp(std::uint32_t crtc, const GammaRamp& ramp) {
  const auto found = std::find_if(outputs_.begin(), outputs_.end(), [crtc](const auto& o) { return o.crtc == crtc; });
  if (found == outputs_.end() || found->ramp.size() != ramp.size()) return false;
  found->ramp = ramp;
  ++writes_;
  return true;
}

void SimOutputGamma::addOutput(std::uint32_t crtc, DisplayID display, GammaRamp ramp) {
  outputs_.push_back({crtc, display, std::move(ramp)});
}

void SimOutputGamma::removeOutput(std::uint32_t crtc) {
  std::erase_if(outputs_, [crtc](const auto& o) { return o.crtc == crtc; });
}

void SimOutputGamma::changeRamp(std::uint32_t crtc, GammaRamp ramp) {
  for (auto& output : outputs_) {
    if (output.crtc == crtc) output.ramp = std::move(ramp);
  }
}

GammaRamp SimOutputGamma::ramp(std::uint32_t crtc) const {
  for (const auto& output : outputs_) {
    if (output.crtc == crtc) return output.ramp;
  }
  return {};
}

}  // namespace tavrel

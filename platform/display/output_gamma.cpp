#include "platform/display/output_gamma.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/display/linux/randr_output_gamma.h"
#include "platform/display/sim/sim_output_gamma.h"

namespace tavrel {

namespace {

std::vector<std::uint16_t> scaledChannel(const std::vector<std::uint16_t>& channel, double level) {
  std::vector<std::uint16_t> out(channel.size());
  std::transform(channel.begin(), channel.end(), out.begin(), [level](std::uint16_t value) {
    return static_cast<std::uint16_t>(std::lround(std::clamp(static_cast<double>(value) * level, 0.0, 65535.0)));
  });
  return out;
}

}  // namespace

GammaRamp GammaRamp::scaled(const GammaRamp& ramp, double level) {
  level = std::clamp(level, 0.0, 1.0);
  return {scaledChannel(ramp.red, level), scaledChannel(ramp.green, level), scaledChannel(ramp.blue, level)};
}

GammaRamp GammaRamp::black(std::size_t size) {
  return {std::vector<std::uint16_t>(size), std::vector<std::uint16_t>(size), std::vector<std::uint16_t>(size)};
}

bool GammaRamp::isDimmedFrom(const GammaRamp& original) const {
  if (size() != original.size() || green.size() != original.green.size() || blue.size() != original.blue.size()) {
    return false;
  }
  // The level is read off the brightest entry of the original, then every entry must match it.
  std::uint16_t peak = 0;
  std::uint16_t dimmedPeak = 0;
  const std::vector<std::uint16_t>* channels[] = {&original.red, &original.green, &original.blue};
  const std::vector<std::uint16_t>* dimmed[] = {&red, &green, &blue};
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < channels[c]->size(); ++i) {
      if ((*channels[c])[i] > peak) {
        peak = (*channels[c])[i];
        dimmedPeak = (*dimmed[c])[i];
      }
    }
  }
  const double level = peak == 0 ? 0.0 : static_cast<double>(dimmedPeak) / peak;
  if (level > 1.0) return false;
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < channels[c]->size(); ++i) {
      const double expected = static_cast<double>((*channels[c])[i]) * level;
      if (std::abs(static_cast<double>((*dimmed[c])[i]) - expected) > 1.0 + peak * 1e-6) return false;
    }
  }
  return true;
}

std::unique_ptr<OutputGamma> makeOutputGamma(OutputGammaKind kind, const std::string& displayName) {
  if (kind == OutputGammaKind::x11) return RandrOutputGamma::open(displayName.empty() ? nullptr : displayName.c_str());
  auto sim = std::make_unique<SimOutputGamma>();
  sim->addOutput(1, 1, SimOutputGamma::linearRamp(256));
  return sim;
}

}  // namespace tavrel

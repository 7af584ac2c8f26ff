#include "core/models/capture_display_descriptor.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/models/unicode_text.h"

namespace tavrel {
namespace {

// Halves away from zero. Sizes outside what a 64-bit integer holds (and NaN) never come from
// a real display; they are clamped rather than left undefined.
std::string wholePoints(double value) {
  if (std::isnan(value)) return "0";
  const double rounded = std::round(value);
  if (rounded >= 9.2e18) return std::to_string(INT64_MAX);
  if (rounded <= -9.2e18) return std::to_string(INT64_MIN);
  return std::to_string(static_cast<std::int64_t>(rounded));
}

}  // namespace

std::string CaptureDisplayDescriptor::menuLabel() const {
  std::string label = name.empty() ? std::string("Display") : name;
  const bool sayPrimary = isPrimary && !containsIgnoringCase(name, "built-in");
  label += sayPrimary ? " (Primary) \u00B7 " : " \u00B7 ";
  label += wholePoints(widthPoints) + "\u00D7" + wholePoints(heightPoints);
  return label;
}

}  // namespace tavrel

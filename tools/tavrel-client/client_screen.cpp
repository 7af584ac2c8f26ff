#include "tools/tavrel-client/client_screen.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tavrel {
namespace {

constexpr double kMaxPoints = 8192;

std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool sideFits(double points) { return points >= 1 && points <= kMaxPoints; }

}  // namespace

std::optional<bool> ClientScreen::take(int argc, char** argv, int& i) {
  const std::string_view option = argv[i];
  if (option != "--screen" && option != "--scale" && option != "--viewport") return std::nullopt;
  if (i + 1 >= argc) return false;
  const std::string_view value = argv[++i];
  if (option == "--screen") {
    const auto by = value.find('x');
    if (by == std::string_view::npos) return false;
    const auto width = number(value.substr(0, by));
    const auto height = number(value.substr(by + 1));
    if (!width || !height || !sideFits(*width) || !sideFits(*height)) return false;
    pointsWidth = *width;
    pointsHeight = *height;
  } else if (option == "--scale") {
    const auto s = number(value);
    if (!s || *s < 0.5 || *s > 4) return false;
    scale = *s;
  } else if (value == "workstation") {
    viewportMode = ViewportMode::workstation;
  } else if (value == "peep") {
    viewportMode = ViewportMode::peep;
  } else {
    return false;
  }
  return true;
}

void ClientScreen::describe(ClientCapabilities& caps) const {
  caps.pointsWidth = pointsWidth;
  caps.pointsHeight = pointsHeight;
  caps.nativeScale = scale;
  caps.nativeWidth = std::llround(pointsWidth * scale);
  caps.nativeHeight = std::llround(pointsHeight * scale);
  caps.viewportMode = viewportMode;
}

}  // namespace tavrel

#include "host/ui/settings/host_diagnostics_settings.h"

#include <cstdio>

namespace tavrel {

namespace {

std::string formatted(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

std::vector<HostDiagnosticsSettings::Tile> HostDiagnosticsSettings::metricTiles(const Figures& f) {
  std::vector<Tile> tiles = {
      {"Frames from the desktop", formatted("%.0f FPS", f.sckCallbackFPS)},
      {"Frames with changes", formatted("%.0f FPS", f.captureFPS)},
      {"Frames cropped", formatted("%.0f FPS", f.cropFPS)},
      {"Frames sent", formatted("%.0f FPS", f.networkFPS)},
      {"Crop · Encode time", formatted("%.1f · %.0f ms", f.lastCropMs, f.lastEncodeMs)},
  };
  if (f.videoBitrateKbps > 0) {
    tiles.push_back({"Video rate (adaptive)", formatted("%.1f Mbps", static_cast<double>(f.videoBitrateKbps) / 1000.0)});
  }
  return tiles;
}

std::string HostDiagnosticsSettings::deviceLabel(const std::optional<std::string>& customName,
                                                 std::string_view localName) {
  if (customName && !customName->empty()) return *customName;
  return std::string(localName);
}

}  // namespace tavrel

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The Diagnostics tab's live figures and which of its sections show. Pure: its bridge reads the
// session's sampled figures whenever they change and draws this.
class HostDiagnosticsSettings {
 public:
  static constexpr std::string_view kAppLabel = "Tavrel (Linux)";
  static constexpr std::string_view kNothingSent = "Nothing is being sent right now.";

  struct Figures {
    double sckCallbackFPS = 0;
    double captureFPS = 0;
    double cropFPS = 0;
    double networkFPS = 0;
    double lastCropMs = 0;
    double lastEncodeMs = 0;
    int videoBitrateKbps = 0;
  };

  struct Tile {
    std::string title;
    std::string value;
    bool operator==(const Tile&) const = default;
  };

  // Five tiles, or six with a video rate above zero.
  static std::vector<Tile> metricTiles(const Figures& figures);
  // The custom name of this computer when it has one, else its own name.
  static std::string deviceLabel(const std::optional<std::string>& customName, std::string_view localName);
  // The Remote Path section shows once anything Remote has been counted.
  static bool showsRemotePath(bool hasTally, bool hasSummary, bool hasPathKinds) {
    return hasTally || hasSummary || hasPathKinds;
  }
};

}  // namespace tavrel

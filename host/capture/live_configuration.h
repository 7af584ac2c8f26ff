#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/models/geometry.h"
#include "platform/capture/screen_capture.h"

namespace tavrel {

// What a running capture stream has or should have.
struct LiveConfiguration {
  Size pointSize;
  double pixelScale = 2.0;
  std::int32_t frameRate = 60;
  bool showsCursor = true;
  bool operator==(const LiveConfiguration&) const = default;
};

// Sizes within a point and scales within 0.01 count as the same.
bool sameSize(const Size& a, double scaleA, const Size& b, double scaleB);
// The size part and the rate and cursor alike.
bool sameConfiguration(const LiveConfiguration& a, const LiveConfiguration& b);
// "1280×800 pt @2x 60 fps, cursor in"
std::string configurationSummary(const LiveConfiguration& c);
// "size+rate+cursor": what differs from `from` to `to`.
std::string configurationChanges(const LiveConfiguration& from, const LiveConfiguration& to);

// Pixels for a length in points: rounded half away from zero, made even downwards, at least
// 2. None when the product is not finite or does not fit.
std::optional<int> evenPixels(double points, double scale);

// The stream configuration for a point size, delivering `pixelFormat`, or none when a size is
// impossible.
std::optional<StreamConfiguration> makeStreamConfiguration(const Size& pointSize, double scale, std::int32_t frameRate,
                                                           bool showsCursor, bool wholeDisplaySource,
                                                           PixelFormat pixelFormat = PixelFormat::nv12);

// A caller waiting for a live configuration request to be met.
struct ConfigurationWaiter {
  struct SizeWant {
    Size pointSize;
    double pixelScale = 0;
  };
  using Wants = std::variant<SizeWant, bool>;  // a size, or the cursor flag
  using Result = std::expected<std::string, CaptureError>;

  Wants wants;
  std::uint64_t firstOwnWrite = 0;
  double registeredAt = 0;
  bool sawRefusal = false;
  std::function<void(Result)> resume;

  bool metBy(const LiveConfiguration& c) const;
  bool isCursor() const { return std::holds_alternative<bool>(wants); }
};

// The one configuration write sent and not answered yet.
struct ConfigurationWrite {
  std::uint64_t sequence = 0;
  std::weak_ptr<CaptureStream> stream;
  LiveConfiguration carries;
  LiveConfiguration previous;
  int pixelWidth = 0;
  int pixelHeight = 0;
  double issuedAt = 0;
};

}  // namespace tavrel

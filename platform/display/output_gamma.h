#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/display_registry.h"

namespace tavrel {

// One colour lookup table of a display's scan-out: what each channel's frame-buffer value
// becomes on the glass. The frame buffer itself, and so every screen grab, is untouched by it.
struct GammaRamp {
  std::vector<std::uint16_t> red;
  std::vector<std::uint16_t> green;
  std::vector<std::uint16_t> blue;

  std::size_t size() const { return red.size(); }
  bool operator==(const GammaRamp&) const = default;

  // Every entry of `ramp` multiplied by `level` (0 black, 1 unchanged), rounded.
  static GammaRamp scaled(const GammaRamp& ramp, double level);
  // A table of `size` entries that shows everything black.
  static GammaRamp black(std::size_t size);
  // Whether this table is `original` scaled by one level in [0, 1] (black included), entry by
  // entry within one unit: what a dimmer that saved `original` would have left behind.
  bool isDimmedFrom(const GammaRamp& original) const;
};

// One lit CRTC: the scan-out engine whose table darkens the outputs it drives.
struct GammaOutput {
  std::uint32_t crtc = 0;
  // The display it shows (its first output, as the display registry names displays).
  DisplayID display = kNoDisplay;
  GammaRamp ramp;
  bool operator==(const GammaOutput&) const = default;
};

// The scan-out tables of the screen's lit CRTCs. Calls are synchronous round trips to the
// display server, made from one thread (the main actor).
class OutputGamma {
 public:
  virtual ~OutputGamma() = default;
  // The lit CRTCs with their tables now, in the server's order; those without a table are left
  // out.
  virtual std::vector<GammaOutput> outputs() = 0;
  // False when the CRTC is gone, its table has another size, or the server refused.
  virtual bool setRamp(std::uint32_t crtc, const GammaRamp& ramp) = 0;
};

enum class OutputGammaKind : std::uint8_t { simulated, x11 };

// x11: RandR CRTC gamma of the X server `displayName` (empty means $DISPLAY); null when it
// cannot be reached or has no RandR 1.2. simulated: a SimOutputGamma with one 256-entry
// linear output for display 1.
std::unique_ptr<OutputGamma> makeOutputGamma(OutputGammaKind kind, const std::string& displayName = {});

}  // namespace tavrel

#pragma once

#include <memory>

#include "platform/display/output_gamma.h"

struct _XDisplay;

namespace tavrel {

// RandR 1.2 CRTC gamma on the default screen of an X server, over a connection of its own.
// A CRTC is lit while it has a mode; its display is its first output.
class RandrOutputGamma final : public OutputGamma {
 public:
  // `displayName` null means $DISPLAY. Null when unreachable or without RandR 1.2.
  static std::unique_ptr<RandrOutputGamma> open(const char* displayName);
  ~RandrOutputGamma() override;
  RandrOutputGamma(const RandrOutputGamma&) = delete;
  RandrOutputGamma& operator=(const RandrOutputGamma&) = delete;

  std::vector<GammaOutput> outputs() override;
  bool setRamp(std::uint32_t crtc, const GammaRamp& ramp) override;

 private:
  explicit RandrOutputGamma(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace tavrel

#pragma once

#include <cstdint>
#include <vector>

#include "platform/display/output_gamma.h"

namespace tavrel {

// Scan-out tables kept in memory. A test adds and removes outputs, and changes a table as
// another program would; `setRamp` counts what the host wrote.
class SimOutputGamma final : public OutputGamma {
 public:
  static GammaRamp linearRamp(std::size_t size);

  std::vector<GammaOutput> outputs() override { return outputs_; }
  bool setRamp(std::uint32_t crtc, const GammaRamp& ramp) override;

  void addOutput(std::uint32_t crtc, DisplayID display, GammaRamp ramp);
  void removeOutput(std::uint32_t crtc);
  // Another program's write: not counted.
  void changeRamp(std::uint32_t crtc, GammaRamp ramp);
  // The table of `crtc` now; empty when there is no such output.
  GammaRamp ramp(std::uint32_t crtc) const;
  int writes() const { return writes_; }

 private:
  std::vector<GammaOutput> outputs_;
  int writes_ = 0;
};

}  // namespace tavrel

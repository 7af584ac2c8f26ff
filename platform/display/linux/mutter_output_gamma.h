#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/display/display_registry.h"
#include "platform/display/output_gamma.h"

struct sd_bus;

namespace tavrel {

// The scan-out tables of a GNOME Wayland session's CRTCs, through the compositor's
// org.gnome.Mutter.DisplayConfig (GetResources, GetCrtcGamma, SetCrtcGamma). A CRTC is named by
// its kernel object id (the "winsys id"), which stays the same while the hardware does, not by
// the index the calls take, which the compositor renumbers when monitors come and go; a record
// of tables kept across a crash therefore still finds its CRTCs. A CRTC is lit while it has a
// mode; its display is the one the registry names after its first output's connector.
//
// Only CRTCs of real hardware have tables: the monitors of a headless session (and the virtual
// monitors of any session) have none listed at all, and the stand-in monitors of a nested
// compositor ("MetaProducts Inc.") are left alone, since asking for their table ends that
// compositor (seen with version 43). Synchronous calls from one thread, bounded by the
// connection's call timeout.
class MutterOutputGamma final : public OutputGamma {
 public:
  // The maker of the monitors a nested compositor makes up.
  static constexpr const char* nestedMonitorVendor = "MetaProducts Inc.";

  // Null when DisplayConfig does not answer on the session bus (the one at `busAddress` when it
  // is not empty).
  static std::unique_ptr<MutterOutputGamma> open(std::shared_ptr<const DisplayRegistry> displays,
                                                 const std::string& busAddress = {});
  ~MutterOutputGamma() override;
  MutterOutputGamma(const MutterOutputGamma&) = delete;
  MutterOutputGamma& operator=(const MutterOutputGamma&) = delete;

  std::vector<GammaOutput> outputs() override;
  bool setRamp(std::uint32_t crtc, const GammaRamp& ramp) override;

 private:
  struct Crtc {
    std::uint32_t index = 0;
    std::uint32_t kernelId = 0;
    bool lit = false;
    bool nested = false;
    std::string connector;  // its first output's; empty when none drives it
  };
  struct Resources {
    std::uint32_t serial = 0;
    std::vector<Crtc> crtcs;
  };

  MutterOutputGamma(std::shared_ptr<const DisplayRegistry> displays, sd_bus* bus);
  std::optional<Resources> resources();
  std::optional<GammaRamp> readRamp(std::uint32_t serial, std::uint32_t index);

  std::shared_ptr<const DisplayRegistry> displays_;
  sd_bus* bus_;
  // Each CRTC's table size as last read, by kernel id.
  std::map<std::uint32_t, std::size_t> sizes_;
};

}  // namespace tavrel

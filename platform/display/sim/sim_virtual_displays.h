#pragma once

#include <map>
#include <memory>
#include <optional>

#include "platform/display/sim/sim_display_registry.h"
#include "platform/display/virtual_displays.h"

namespace tavrel {

// Virtual displays on a simulated display table, behaving as the X backend does: a new display
// is a record of scale 1 at the asked corner; a mirror shares its source's rectangle; only our
// displays can be made to mirror (the others would need another picture on their panel);
// resizing keeps the corner. Tests can refuse what comes next and end a display as someone
// else would.
class SimVirtualDisplays final : public VirtualDisplays {
 public:
  explicit SimVirtualDisplays(std::shared_ptr<SimDisplayRegistry> registry, DisplayPixelSize maximum = {16384, 16384});

  bool isAvailable() const override { return available; }
  DisplayPixelSize maximumDesktop() const override { return maximum_; }
  std::expected<DisplayID, VirtualDisplayRefusal> create(const VirtualDisplayDescriptor& descriptor, int x,
                                                         int y) override;
  std::vector<DisplayPixelSize> modes(DisplayID id) const override;
  int configure(const std::vector<DisplayConfigurationStep>& steps) override;
  void terminate(DisplayID id) override;
  std::vector<DisplayID> ownDisplays() const override;
  std::optional<std::uint32_t> serial(DisplayID id) const override;

  // Another program removed the display: the termination notice follows.
  void endByOthers(DisplayID id);

  bool available = true;
  // The next create is refused this way.
  std::optional<VirtualDisplayRefusal> refuseNextCreate;
  // Every configuration answers this status and changes nothing.
  std::optional<int> configurationStatus;
  int createCount = 0;
  int configureCount = 0;

 private:
  struct Own {
    VirtualDisplayDescriptor descriptor;
    DisplayPixelSize size;
  };
  std::shared_ptr<SimDisplayRegistry> registry_;
  DisplayPixelSize maximum_;
  std::map<DisplayID, Own> own_;
  DisplayID nextID_ = 0x100;
};

}  // namespace tavrel

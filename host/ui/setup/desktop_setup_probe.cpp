#include "host/ui/setup/desktop_setup_probe.h"

#include "platform/accessibility/linux/atspi_bus.h"
#include "platform/audio/sound_server.h"
#include "platform/display/display_reachability.h"

namespace tavrel {

AddDeviceWindowModel::DesktopChecks DesktopSetupProbe::probe(const std::string& displayName) {
  AddDeviceWindowModel::DesktopChecks checks;
  checks.displayReachable = displayAnswers(displayName);
  checks.pipewire = makeSoundServer(SoundServerKind::real).has_value();
  if (const auto address = AtspiBus::findAddress()) checks.accessibilityBus = AtspiBus::connect(*address) != nullptr;
  return checks;
}

}  // namespace tavrel

#include "platform/power/power_management.h"

#include "platform/power/linux/linux_power_management.h"
#include "platform/power/sim/sim_power_management.h"

namespace tavrel {

std::shared_ptr<PowerManagement> makePowerManagement(PowerManagementKind kind, const PowerManagementOptions& options) {
  if (kind == PowerManagementKind::real) return LinuxPowerManagement::make(options);
  return std::make_shared<SimPowerManagement>();
}

}  // namespace tavrel

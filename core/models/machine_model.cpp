#include "core/models/machine_model.h"

#include "core/models/unicode_text.h"
#include "platform/system/machine_facts.h"

namespace tavrel {

// PCs and Intel Macs name their model in the firmware's DMI table; boards without one (ARM
// machines booted from a device tree) name it there.
std::string MachineModel::identifier() {
  for (const auto& raw : MachineFacts::modelTexts()) {
    if (auto model = systemText(raw)) return *model;
  }
  return "Computer";
}

std::optional<std::string> MachineModel::readSystemText(const std::filesystem::path& file) {
  return systemText(MachineFacts::readSystemFile(file));
}

}  // namespace tavrel

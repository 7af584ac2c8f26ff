#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel {

// What the machine is: the hardware model that support mails and the models name.
struct MachineModel {
  // The machine's hardware model text (the firmware's product name, or the device tree's
  // model), or "Computer" when nothing usable can be read. Never fails.
  static std::string identifier();

  // A one-value text file of the system (a firmware table entry, for one): cut at the first
  // zero byte, invalid UTF-8 replaced, trimmed of white space and line ends. None when the
  // file cannot be read or holds nothing else.
  static std::optional<std::string> readSystemText(const std::filesystem::path& file);

  MachineModel() = delete;
};

}  // namespace tavrel

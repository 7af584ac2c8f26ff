#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel {

// Support helpers shared by the windows and the models: what the machine is.
struct TavrelSupport {
  // The machine's hardware model text (the firmware's product name, or the device tree's
  // model), or "Mac" when nothing usable can be read. Never fails.
  static std::string machineModel();

  // A one-value text file of the system (a firmware table entry, for one): cut at the first
  // zero byte, invalid UTF-8 replaced, trimmed of white space and line ends. None when the
  // file cannot be read or holds nothing else.
  static std::optional<std::string> readSystemText(const std::filesystem::path& file);

  TavrelSupport() = delete;
};

}  // namespace tavrel

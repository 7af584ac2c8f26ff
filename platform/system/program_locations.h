#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrel {

// Where the programs built together with this one are. Installed, they lie side by side in the
// prefix's bin folder; in a build tree each lies in its own folder (host/tavrel-host,
// tools/tavrel-client, relay/tavrel-relay, relauncher/tavrel-relauncher). Both are found from
// the program file that runs, so a prefix that was moved, or a second build tree, names its own
// programs and never another copy's.
struct ProgramLocations {
  // The program `name` installed beside `self`; none when it is not there.
  static std::optional<std::filesystem::path> installedBeside(const std::filesystem::path& self,
                                                              std::string_view name);
  // The program `name` of the installation or the build tree that `self` belongs to; none when
  // neither holds it.
  static std::optional<std::filesystem::path> companion(const std::filesystem::path& self, std::string_view name);
  // As above, for this process's own program file.
  static std::optional<std::filesystem::path> companion(std::string_view name);

  ProgramLocations() = delete;
};

}  // namespace tavrel

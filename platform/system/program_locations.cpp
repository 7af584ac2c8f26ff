#include "platform/system/program_locations.h"

#include <array>
#include <utility>

#include "platform/system/process_facts.h"

namespace tavrel {
namespace {

// Each program's folder in the build tree, as the top-level CMakeLists lays them out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kBuildFolders{{
    {"tavrel-host", "host"},
    {"tavrel-client", "tools"},
    {"tavrel-relay", "relay"},
    {"tavrel-relauncher", "relauncher"},
}};

}  // namespace

std::optional<std::filesystem::path> ProgramLocations::installedBeside(const std::filesystem::path& self,
                                                                       std::string_view name) {
  auto beside = self.parent_path() / name;
  if (!ProcessFacts::isExecutable(beside)) return std::nullopt;
  return beside;
}

std::optional<std::filesystem::path> ProgramLocations::companion(const std::filesystem::path& self,
                                                                 std::string_view name) {
  if (auto installed = installedBeside(self, name)) return installed;
  for (const auto& [program, folder] : kBuildFolders) {
    if (program != name) continue;
    auto built = self.parent_path().parent_path() / folder / name;
    if (ProcessFacts::isExecutable(built)) return built;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ProgramLocations::companion(std::string_view name) {
  const auto self = ProcessFacts::executablePath();
  if (!self) return std::nullopt;
  return companion(*self, name);
}

}  // namespace tavrel

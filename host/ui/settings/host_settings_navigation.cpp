#include "host/ui/settings/host_settings_navigation.h"

#include <array>
#include <utility>

namespace tavrel {

namespace {

using Tab = HostSettingsNavigation::Tab;

constexpr std::array<std::pair<Tab, std::string_view>, 6> kTabNames{{
    {Tab::general, "general"},
    {Tab::devices, "devices"},
    {Tab::soundAndCamera, "soundAndCamera"},
    {Tab::notifications, "notifications"},
    {Tab::privacy, "privacy"},
    {Tab::diagnostics, "diagnostics"},
}};

}  // namespace

std::string HostSettingsNavigation::tabName(Tab tab) {
  for (const auto& [each, name] : kTabNames) {
    if (each == tab) return std::string(name);
  }
  return "general";
}

std::optional<HostSettingsNavigation::Tab> HostSettingsNavigation::tabNamed(std::string_view name) {
  for (const auto& [each, eachName] : kTabNames) {
    if (eachName == name) return each;
  }
  return std::nullopt;
}

}  // namespace tavrel

#include "platform/urlopen/linux/spawned_settings_opener.h"

#include "platform/system/spawn_program.h"

namespace tavrel {

std::expected<void, UrlOpenError> SpawnedSettingsOpener::open(SettingsPane pane) {
  std::vector<std::vector<std::string>> candidates;
  switch (pane) {
    case SettingsPane::notifications:
      candidates = options_.notifications;
      if (candidates.empty()) {
        candidates = {{"gnome-control-center", "notifications"},
                      {"systemsettings", "kcm_notifications"},
                      {"xfce4-notifyd-config"}};
      }
      break;
    case SettingsPane::firewall:
      candidates = options_.firewall;
      if (candidates.empty()) candidates = {{"firewall-config"}, {"gufw"}, {"systemsettings", "kcm_firewall"}};
      break;
  }
  for (const auto& argv : candidates) {
    if (spawnProgram(argv, {.waitForExit = options_.waitForExit})) return {};
  }
  return std::unexpected(UrlOpenError::unavailable);
}

}  // namespace tavrel

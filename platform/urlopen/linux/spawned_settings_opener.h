#pragma once

#include <string>
#include <vector>

#include "platform/urlopen/settings_opener.h"

namespace tavrel {

// Starts the settings program of whichever desktop is installed, each a fixed argument vector
// tried in turn until one starts (never through a shell). For the notifications pane:
//   gnome-control-center notifications
//   systemsettings kcm_notifications
//   xfce4-notifyd-config
// For the firewall:
//   firewall-config
//   gufw
//   systemsettings kcm_firewall
class SpawnedSettingsOpener final : public SettingsOpener {
 public:
  struct Options {
    // The candidates for the notifications pane, in order; the ones above when empty.
    std::vector<std::vector<std::string>> notifications;
    // The candidates for the firewall, in order; the ones above when empty.
    std::vector<std::vector<std::string>> firewall;
    // Waits for the program to end before answering (tests; the host never waits).
    bool waitForExit = false;
  };

  SpawnedSettingsOpener() = default;
  explicit SpawnedSettingsOpener(Options options) : options_(std::move(options)) {}
  std::expected<void, UrlOpenError> open(SettingsPane pane) override;

 private:
  Options options_;
};

}  // namespace tavrel

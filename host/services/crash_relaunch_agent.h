#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/spawn_program.h"

namespace tavrel {

class UserDefaults;

// Registers the relaunch helper (tavrel-relauncher), which reopens the host after a crash, to
// run for as long as the user is logged in: as a user service of systemd where a user manager
// runs, else as an XDG autostart entry, started at once as well. Turning it off removes the
// registration and stops the helper. Blocking: run it on a background queue.
class CrashRelaunchAgent {
 public:
  static constexpr std::string_view kServiceName = "quolm.TavrelMac.relaunch.service";
  static constexpr std::string_view kBundlePathKey = "quolm.tavrel.crashRelaunch.bundlePath";
  // False turns the helper off; absent means on.
  static constexpr std::string_view kEnabledKey = "quolm.tavrel.crashRelaunch.enabled";

  struct Environment {
    UserDefaults* defaults = nullptr;
    // This program, and the helper's program file beside it (none when it is not installed).
    std::filesystem::path hostProgram;
    std::optional<std::filesystem::path> helperProgram;
    // $XDG_CONFIG_HOME/systemd/user/quolm.TavrelMac.relaunch.service
    std::filesystem::path unitFile;
    // $XDG_CONFIG_HOME/autostart/quolm.TavrelMac.relaunch.desktop
    std::filesystem::path autostartFile;
    // Whether this user's service manager answers.
    std::function<bool()> userManagerRuns;
    // Runs a command to its end (systemctl).
    std::function<ProgramRun(const std::vector<std::string>&)> run;
    // Starts the helper in the background; false when it could not be started.
    std::function<bool(const std::vector<std::string>&)> startHelper;
    // Asks the running helpers of this user (and home) to end.
    std::function<void()> stopHelpers;
    std::function<void(const std::string&)> log;
  };

  // The real environment: this program's own folder, this user's folders and systemd.
  static Environment standardEnvironment(UserDefaults& defaults);

  explicit CrashRelaunchAgent(Environment environment) : env_(std::move(environment)) {}

  // Registers or removes the helper as the setting says; what was done, logged.
  void apply();
  // Registers the helper and stores this program's path under kBundlePathKey; the failure's
  // description, or none.
  std::optional<std::string> registerCrashRelaunchAgent();
  // Removes the registration and stops the helper; the failure's description, or none.
  std::optional<std::string> unregisterCrashRelaunchAgent();

  static std::string unitText(const std::filesystem::path& helper);
  static std::string autostartText(const std::filesystem::path& helper);

 private:
  std::optional<std::string> writeFile(const std::filesystem::path& file, const std::string& text);
  std::optional<std::string> systemctl(const std::vector<std::string>& arguments);
  bool ours(const std::filesystem::path& file) const;

  Environment env_;
};

}  // namespace tavrel

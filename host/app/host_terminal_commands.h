#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/ports/presence_services.h"

namespace tavrel {

class HostSessionService;
class TerminalPairingPrompt;

// The host's terminal: each line typed (or given on a pipe) is one command, answered with one
// line that says what was done or why not: pairing (p, a, d), sending a file to the devices,
// Hide Screen, the outlines, the devices' session logs, Report a Problem… and the Settings
// window. `help` lists them; a line that is none of them is answered as unknown. Main actor
// only.
class HostTerminalCommands {
 public:
  using SettingsTab = HostWindowPresenter::SettingsTab;

  // What the commands reach beyond the session; a hook left empty makes its command answer that
  // this host cannot do it (the Settings window without a desktop, for one).
  struct Hooks {
    std::function<void(SettingsTab)> openSettings;
    std::function<std::vector<std::string>(const std::string& tab)> settingsTexts;
    std::function<void(const std::string& action, const std::string& value)> pressSetting;
    std::function<void()> reportProblem;
  };

  HostTerminalCommands(std::weak_ptr<HostSessionService> service, std::weak_ptr<TerminalPairingPrompt> prompt,
                       std::FILE* out, Hooks hooks);

  // One line typed, without its newline.
  void run(std::string_view line);

  // The commands, one a line, as `help` prints them.
  static std::string_view help();

 private:
  void say(const std::string& line);
  void pair(std::string_view command);
  void send(std::string_view path);
  void curtain(bool hide);
  void outlines(std::string_view setting);
  void logs();
  void report();
  void settings(std::string_view rest);

  std::weak_ptr<HostSessionService> service_;
  std::weak_ptr<TerminalPairingPrompt> prompt_;
  std::FILE* out_;
  Hooks hooks_;
};

}  // namespace tavrel

#include "host/app/host_terminal_commands.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <utility>

#include "host/app/terminal_pairing_prompt.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"
#include "host/transport/printable_peer_name.h"

namespace tavrel {
namespace {

constexpr std::string_view kHelp =
    "Commands (type one and press Return):\n"
    "  help                            this list\n"
    "  p                               open the pairing window and show the pairing code\n"
    "  a / d                           accept or decline the phone that asks to pair nearby\n"
    "  send PATH                       send the file or folder at PATH to every connected device\n"
    "  hide / show                     turn Hide Screen on or off\n"
    "  outlines on|off                 Outline What Each Device Sees\n"
    "  logs                            ask every connected device for its session logs now\n"
    "  r                               Report a Problem…: gather this computer's recent logs for a\n"
    "                                  mail to support\n"
    "  settings TAB                    open Settings at a tab: general, devices, soundAndCamera,\n"
    "                                  notifications, privacy, diagnostics\n"
    "  settings texts TAB              print what a tab shows, one key=value line each\n"
    "  settings press ACTION [VALUE]   do what a tab's control does (VALUE: a device as its row\n"
    "                                  names it, or 1 and 0 to turn a switch on and off)\n";

constexpr std::array<std::pair<std::string_view, HostTerminalCommands::SettingsTab>, 6> kTabs{{
    {"general", HostTerminalCommands::SettingsTab::general},
    {"devices", HostTerminalCommands::SettingsTab::devices},
    {"soundAndCamera", HostTerminalCommands::SettingsTab::soundAndCamera},
    {"notifications", HostTerminalCommands::SettingsTab::notifications},
    {"privacy", HostTerminalCommands::SettingsTab::privacy},
    {"diagnostics", HostTerminalCommands::SettingsTab::diagnostics},
}};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::pair<std::string_view, std::string_view> splitWord(std::string_view text) {
  text = trimmed(text);
  const auto space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), trimmed(text.substr(space))};
}

// The devices' names for a line, in alphabetical order: "Ada's Phone and Test Phone".
std::string namesOf(const HostSessionService& service, const std::vector<HostClientID>& clients) {
  std::vector<std::string> names;
  for (const HostClientID& client : clients) {
    names.push_back(printablePeerName(service.clientDisplayName(client).value_or("a device"), peerNameShownCharacters));
  }
  std::ranges::sort(names);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

HostTerminalCommands::HostTerminalCommands(std::weak_ptr<HostSessionService> service,
                                           std::weak_ptr<TerminalPairingPrompt> prompt, std::FILE* out, Hooks hooks)
    : service_(std::move(service)), prompt_(std::move(prompt)), out_(out), hooks_(std::move(hooks)) {}

std::string_view HostTerminalCommands::help() { return kHelp; }

void HostTerminalCommands::say(const std::string& line) {
  std::fputs((line + "\n").c_str(), out_);
  std::fflush(out_);
}

void HostTerminalCommands::run(std::string_view line) {
  const auto [command, rest] = splitWord(line);
  if (command.empty()) return;
  if (command == "help" || command == "h" || command == "?") {
    std::fputs(kHelp.data(), out_);
    std::fflush(out_);
  } else if (command == "p" || command == "P" || command == "pair" || command == "a" || command == "A" ||
             command == "accept" || command == "Accept" || command == "d" || command == "D" ||
             command == "decline" || command == "Decline") {
    if (!rest.empty()) return say(std::string(command) + " takes nothing after it");
    pair(command);
  } else if (command == "send") {
    send(rest);
  } else if ((command == "hide" || command == "show") && rest.empty()) {
    curtain(command == "hide");
  } else if (command == "outlines") {
    outlines(rest);
  } else if (command == "logs" && rest.empty()) {
    logs();
  } else if ((command == "r" || command == "R" || command == "report") && rest.empty()) {
    report();
  } else if (command == "settings") {
    settings(rest);
  } else {
    say("unknown command \"" + printablePeerName(line, 80) + "\"; type help for the commands");
  }
}

void HostTerminalCommands::pair(std::string_view command) {
  auto service = service_.lock();
  auto prompt = prompt_.lock();
  if (!service || !prompt) return say("pairing: the host is not running");
  const bool opening = command == "p" || command == "P" || command == "pair";
  const auto& pending = service->pendingNearbyPairing.get();
  if (opening) {
    if (pending) return say("pair: a phone is waiting to pair; type a (Accept) or d (Decline)");
    if (service->pairingEnrollmentActive.get()) return say("pair: the pairing window is already open");
    prompt->answer(command);
    say(service->pairingEnrollmentActive.get() ? "pair: the pairing window is open"
                                               : "pair: the pairing window could not open");
    return;
  }
  const bool accepting = command == "a" || command == "A" || command == "accept" || command == "Accept";
  const std::string verb = accepting ? "accept" : "decline";
  if (!pending) return say(verb + ": no phone is waiting to pair");
  const std::string name = printablePeerName(pending->phoneDisplayName, peerNameShownCharacters);
  prompt->answer(command);
  say(accepting ? "accept: pairing " + name : "decline: " + name + " was told no");
}

void HostTerminalCommands::send(std::string_view path) {
  auto service = service_.lock();
  if (!service) return say("send: the host is not running");
  if (path.empty()) return say("send: give the file or folder to send: send PATH");
  const std::filesystem::path file{std::string(path)};
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status)) return say("send: there is no file or folder at " + file.string());
  if (std::filesystem::is_regular_file(status) && !std::ifstream(file, std::ios::binary)) {
    return say("send: this computer cannot read " + file.string());
  }
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
    return say("send: " + file.string() + " is neither a file nor a folder");
  }
  const std::vector<HostClientID> devices = service->authorizedClients();
  if (devices.empty()) return say("send: no device is connected to send " + file.filename().string() + " to");
  std::vector<HostClientID> ready;
  std::vector<HostClientID> busy;
  for (const HostClientID& client : devices) (service->fileSend->isSending(client) ? busy : ready).push_back(client);
  for (const HostClientID& client : ready) service->fileSend->send({file}, client, FileOfferPurpose::userFile);
  std::string line;
  if (!ready.empty()) line = "send: sending " + file.filename().string() + " to " + namesOf(*service, ready);
  if (!busy.empty()) {
    line += (line.empty() ? "send: not sent to " : "; not to ") + namesOf(*service, busy) +
            ", still sending the last file; send again once it is done";
  }
  say(line);
}

void HostTerminalCommands::curtain(bool hide) {
  auto service = service_.lock();
  if (!service) return say("hide: the host is not running");
  service->setCurtain(hide, std::nullopt);
  say(hide ? "hide: Hide Screen is on" : "show: Hide Screen is off");
}

void HostTerminalCommands::outlines(std::string_view setting) {
  auto service = service_.lock();
  if (!service) return say("outlines: the host is not running");
  if (setting != "on" && setting != "off") return say("outlines: type outlines on or outlines off");
  service->setOverlayEnabled(setting == "on");
  say(std::string("outlines: Outline What Each Device Sees is ") + (setting == "on" ? "on" : "off"));
}

void HostTerminalCommands::logs() {
  auto service = service_.lock();
  if (!service) return say("logs: the host is not running");
  const std::vector<HostClientID> devices = service->authorizedClients();
  if (devices.empty()) return say("logs: no device is connected");
  for (const HostClientID& client : devices) {
    service->clientLogs->collectNow(client, service->clientDisplayName(client).value_or("Device"));
  }
  say("logs: asked " + namesOf(*service, devices) + " for their session logs");
}

void HostTerminalCommands::report() {
  if (!hooks_.reportProblem || service_.expired()) return say("report: this host cannot report a problem now");
  hooks_.reportProblem();
  say("report: gathering this computer's recent logs for a mail to support");
}

void HostTerminalCommands::settings(std::string_view rest) {
  const auto [verb, more] = splitWord(rest);
  if (!hooks_.openSettings) return say("settings: this host has no windows (it runs in the terminal alone)");
  if (verb.empty()) return say("settings: type settings TAB, settings texts TAB or settings press ACTION");
  for (const auto& [name, tab] : kTabs) {
    if (verb != name) continue;
    hooks_.openSettings(tab);
    return say("settings: opened at " + std::string(name));
  }
  if (verb == "texts") {
    // Its own lines between markers, for a reader that takes them whole.
    say("settings begin " + std::string(more));
    if (hooks_.settingsTexts) {
      for (const auto& text : hooks_.settingsTexts(std::string(more))) say("settings " + text);
    }
    return say("settings end");
  }
  if (verb == "press") {
    const auto [action, device] = splitWord(more);
    if (action.empty()) return say("settings: press what? settings press ACTION [VALUE]");
    std::string value(device);
    // A device named as its row shows it.
    if (auto service = service_.lock()) {
      for (const auto& entry : service->trustedPhones().entries().get()) {
        if (entry.displayName == device) value = entry.phoneEndpointID;
      }
    }
    if (hooks_.pressSetting) hooks_.pressSetting(std::string(action), value);
    return say("settings: pressed " + std::string(action));
  }
  say("settings: no tab or verb \"" + printablePeerName(verb, 40) +
      "\"; the tabs are general, devices, soundAndCamera, notifications, privacy, diagnostics");
}

}  // namespace tavrel

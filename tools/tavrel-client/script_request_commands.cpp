// The script's requests: what a phone asks of the host's screen, displays, desks, apps,
// windows, menus, sound and files, and the script's own pace. None of them keeps state between
// lines.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/models/mac_app_action.h"
#include "core/models/mac_window_action.h"
#include "core/protocol/desk_wire.h"
#include "tools/tavrel-client/script_catalog.h"
#include "tools/tavrel-client/script_request_commands.h"
#include "tools/tavrel-client/script_words.h"

namespace tavrel {
namespace {

using Words = ScriptWords;

// A command of no arguments.
ScriptStep bare(const ScriptLine& line, std::string_view name, TavrelMessage message) {
  if (!line.words.empty()) return refusedLine("expected " + std::string(name) + " alone");
  return sendingStep({std::move(message)});
}

// A command of one on|off argument.
template <class Make>
ScriptStep onOff(const ScriptLine& line, std::string_view name, Make make) {
  const auto on = line.words.size() == 1 ? Words::onOff(line.words[0]) : std::nullopt;
  if (!on) return refusedLine("expected " + std::string(name) + " on|off");
  return sendingStep({make(*on)});
}

// A command of one bundle identifier.
template <class Make>
ScriptStep bundle(const ScriptLine& line, std::string_view name, Make make) {
  if (line.words.size() != 1) return refusedLine("expected " + std::string(name) + " BUNDLE");
  return sendingStep({make(std::string(line.words[0]))});
}

// Kebab-case names of the window actions, in the order of their raw bytes (from 1).
constexpr std::array<std::string_view, 20> kWindowActions{
    "close",       "minimize",     "zoom",          "full-screen",    "fill",      "center",   "left",
    "right",       "top",          "bottom",        "top-left",       "top-right", "bottom-left",
    "bottom-right", "left-and-right", "restore",    "hide-app",       "hide-others", "quit-app",
    "move-to-display"};
static_assert(kWindowActions.size() == allMacWindowActions.size());

constexpr std::array<std::string_view, 3> kAppActions{"hide", "quit", "windows"};
static_assert(kAppActions.size() == allMacAppActions.size());

template <std::size_t N>
std::optional<std::uint8_t> rawAction(const std::array<std::string_view, N>& names, std::string_view word) {
  const auto found = std::find(names.begin(), names.end(), word);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::uint8_t>(found - names.begin() + 1);
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const auto name : names) out += (out.empty() ? "" : "|") + std::string(name);
  return out;
}

}  // namespace

// --- the screen ---

ScriptStep ScriptRequestCommands::selectDisplay(const ScriptLine& line, ScriptState&) {
  const auto id = line.words.size() == 1 ? Words::whole<std::uint32_t>(line.words[0]) : std::nullopt;
  if (!id) return refusedLine("expected select-display DISPLAY-ID");
  return sendingStep({msg::SelectDisplay{*id}});
}

ScriptStep ScriptRequestCommands::viewportMode(const ScriptLine& line, ScriptState&) {
  if (line.words.size() != 1 || (line.words[0] != "peep" && line.words[0] != "workstation")) {
    return refusedLine("expected viewport-mode peep|workstation");
  }
  return sendingStep({msg::ViewportMode{line.words[0] == "peep" ? ViewportMode::peep : ViewportMode::workstation}});
}

// viewport X Y [moved|ended|coasting]: where the phone's view of a larger screen lies.
ScriptStep ScriptRequestCommands::viewport(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "expected viewport X Y [moved|ended|coasting]";
  if (line.words.size() != 2 && line.words.size() != 3) return refusedLine(std::string(usage));
  const auto x = Words::anyNumber(line.words[0]);
  const auto y = Words::anyNumber(line.words[1]);
  // A plain value and branches: an optional assigned from a chain of conditionals reads as
  // maybe-uninitialized to g++ 12 with the race checker's instrumentation.
  ViewportPanPhase phase = ViewportPanPhase::moved;
  if (line.words.size() == 3) {
    const auto& word = line.words[2];
    if (word == "ended") {
      phase = ViewportPanPhase::ended;
    } else if (word == "coasting") {
      phase = ViewportPanPhase::coasting;
    } else if (word != "moved") {
      return refusedLine(std::string(usage));
    }
  }
  if (!x || !y) return refusedLine(std::string(usage));
  return sendingStep({msg::ViewportUpdate{*x, *y, 0, 0, phase}});
}

// viewport-state X Y W H VW VH [settled|navigating]: the part captured and the part visible.
ScriptStep ScriptRequestCommands::viewportState(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "expected viewport-state X Y W H VW VH [settled|navigating]";
  if (line.words.size() != 6 && line.words.size() != 7) return refusedLine(std::string(usage));
  std::array<double, 6> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = Words::anyNumber(line.words[i]);
    if (!value) return refusedLine(std::string(usage));
    values[i] = *value;
  }
  auto mode = ViewportNavigationMode::settled;
  if (line.words.size() == 7) {
    if (line.words[6] != "settled" && line.words[6] != "navigating") return refusedLine(std::string(usage));
    if (line.words[6] == "navigating") mode = ViewportNavigationMode::navigating;
  }
  return sendingStep({msg::ViewportState{values[0], values[1], values[2], values[3], values[4], values[5], mode,
                                     ViewportPanPhase::moved}});
}

ScriptStep ScriptRequestCommands::viewer(const ScriptLine& line, ScriptState&) {
  return onOff(line, "viewer", [](bool on) { return msg::ViewerState{on}; });
}

// stop-stream ["REASON"]
ScriptStep ScriptRequestCommands::stopStream(const ScriptLine& line, ScriptState&) {
  if (line.rest.empty()) return sendingStep({msg::StopStream{std::nullopt}});
  auto reason = Words::onlyQuoted(line.rest);
  if (!reason) return refusedLine("expected stop-stream [\"REASON\"]: " + reason.error());
  return sendingStep({msg::StopStream{std::move(*reason)}});
}

ScriptStep ScriptRequestCommands::keyFrame(const ScriptLine& line, ScriptState&) {
  return bare(line, "key-frame", msg::RequestKeyframe{});
}

ScriptStep ScriptRequestCommands::backdrop(const ScriptLine& line, ScriptState&) {
  return bare(line, "backdrop", msg::RequestBackdrop{});
}

// receiver-report FRAMES LOST BYTES MS: what the phone counted in the last MS milliseconds.
ScriptStep ScriptRequestCommands::receiverReport(const ScriptLine& line, ScriptState&) {
  std::array<std::uint32_t, 4> counts{};
  if (line.words.size() != counts.size()) return refusedLine("expected receiver-report FRAMES LOST BYTES MS");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto value = Words::whole<std::uint32_t>(line.words[i]);
    if (!value) return refusedLine("expected receiver-report FRAMES LOST BYTES MS with whole numbers");
    counts[i] = *value;
  }
  return sendingStep({msg::ReceiverReport{counts[0], counts[1], counts[2], counts[3]}});
}

ScriptStep ScriptRequestCommands::dataSaver(const ScriptLine& line, ScriptState&) {
  return onOff(line, "data-saver",
               [](bool on) { return msg::SetDataSaver{on ? DataSaverMode::reduced : DataSaverMode::standard}; });
}

ScriptStep ScriptRequestCommands::linkProbe(const ScriptLine& line, ScriptState&) {
  return onOff(line, "link-probe", [](bool on) { return msg::SetLinkProbe{on}; });
}

ScriptStep ScriptRequestCommands::localCursor(const ScriptLine& line, ScriptState&) {
  return onOff(line, "local-cursor", [](bool on) { return msg::SetLocalCursor{on}; });
}

// cursor-shape ID: the image of a pointer shape, by the hexadecimal id the host sent.
ScriptStep ScriptRequestCommands::cursorShape(const ScriptLine& line, ScriptState&) {
  std::optional<std::uint64_t> id;
  if (line.words.size() == 1) {
    std::uint64_t value = 0;
    const auto word = line.words[0];
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (ec == std::errc() && ptr == word.data() + word.size()) id = value;
  }
  if (!id) return refusedLine("expected cursor-shape ID (hexadecimal)");
  return sendingStep({msg::RequestCursorShape{*id}});
}

ScriptStep ScriptRequestCommands::hideScreen(const ScriptLine& line, ScriptState&) {
  return onOff(line, "hide-screen", [](bool on) { return msg::SetCurtain{on}; });
}

ScriptStep ScriptRequestCommands::wakeDisplay(const ScriptLine& line, ScriptState&) {
  return bare(line, "wake-display", msg::RequestDisplayWake{});
}

// fit W H | fit off: Fill the Screen at W x H pixels, or off.
ScriptStep ScriptRequestCommands::fit(const ScriptLine& line, ScriptState&) {
  if (line.words.size() == 1 && line.words[0] == "off") return sendingStep({msg::FitScreenRequest{false, 0, 0, true}});
  if (line.words.size() != 2) return refusedLine("expected fit W H or fit off");
  const auto w = Words::whole<std::uint32_t>(line.words[0]);
  const auto h = Words::whole<std::uint32_t>(line.words[1]);
  if (!w || !h) return refusedLine("expected fit W H with whole numbers of pixels");
  return sendingStep({msg::FitScreenRequest{true, *w, *h, true}});
}

// --- displays and desks ---

// add-display NUMBER W H SCALE [X Y] [use]: a display of W x H points (NUMBER 0: the host
// picks); with "use", the phone views it once it is made. Sizes go to the host as written, also
// zero, negative or not finite: the host is the one to refuse them.
ScriptStep ScriptRequestCommands::addDisplay(const ScriptLine& line, ScriptState&) {
  std::vector<std::string_view> words = line.words;
  const bool use = !words.empty() && words.back() == "use";
  if (use) words.pop_back();
  if (words.size() != 4 && words.size() != 6) return refusedLine("expected add-display NUMBER W H SCALE [X Y] [use]");
  const auto number = Words::whole<std::uint16_t>(words[0]);
  const auto w = Words::anyNumber(words[1]);
  const auto h = Words::anyNumber(words[2]);
  const auto scale = Words::whole<std::uint8_t>(words[3]);
  if (!number || !w || !h || !scale) return refusedLine("expected add-display NUMBER W H SCALE [X Y] [use] with numbers");
  AddDisplayRequest request{static_cast<std::uint32_t>(line.number), *number, *w, *h, *scale, use, std::nullopt};
  if (words.size() == 6) {
    const auto x = Words::anyNumber(words[4]);
    const auto y = Words::anyNumber(words[5]);
    if (!x || !y) return refusedLine("expected add-display NUMBER W H SCALE X Y [use] with numbers");
    request.place = AddDisplayRequest::Place{*x, *y};
  }
  return sendingStep({msg::AddDisplay{request}});
}

ScriptStep ScriptRequestCommands::reshapeDisplay(const ScriptLine& line, ScriptState&) {
  if (line.words.size() != 3) return refusedLine("expected reshape-display NUMBER W H");
  const auto number = Words::whole<std::uint16_t>(line.words[0]);
  if (!number) return refusedLine("expected a display number");
  const auto w = Words::anyNumber(line.words[1]);
  const auto h = Words::anyNumber(line.words[2]);
  if (!w || !h) return refusedLine("expected reshape-display NUMBER W H with numbers");
  return sendingStep({msg::ReshapeDisplay{*number, *w, *h}});
}

ScriptStep ScriptRequestCommands::removeDisplay(const ScriptLine& line, ScriptState&) {
  if (line.words.size() != 1) return refusedLine("expected remove-display NUMBER");
  const auto number = Words::whole<std::uint16_t>(line.words[0]);
  if (!number) return refusedLine("expected a display number");
  return sendingStep({msg::RemoveDisplay{*number}});
}

// arrange DISPLAY-ID X Y [DISPLAY-ID X Y]... [main DISPLAY-ID]: places displays of the host's
// arrangement, and names the main one.
ScriptStep ScriptRequestCommands::arrange(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "expected arrange DISPLAY-ID X Y [DISPLAY-ID X Y]... [main DISPLAY-ID]";
  std::vector<std::string_view> words = line.words;
  std::uint32_t mainID = 0;
  if (words.size() >= 2 && words[words.size() - 2] == "main") {
    const auto id = Words::whole<std::uint32_t>(words.back());
    if (!id) return refusedLine(std::string(usage) + " with numbers");
    mainID = *id;
    words.resize(words.size() - 2);
  }
  if (words.empty() || words.size() % 3 != 0) return refusedLine(std::string(usage));
  msg::ArrangeDisplays arrange{{}, mainID};
  for (std::size_t i = 0; i < words.size(); i += 3) {
    const auto id = Words::whole<std::uint32_t>(words[i]);
    const auto x = Words::anyNumber(words[i + 1]);
    const auto y = Words::anyNumber(words[i + 2]);
    if (!id || !x || !y) return refusedLine(std::string(usage) + " with numbers");
    arrange.placements.push_back(DisplayPlacement{*id, *x, *y});
  }
  return sendingStep({std::move(arrange)});
}

// open-desk DESK DISPLAY-ID W H SCALE [peep|workstation]: a window of W x H points at SCALE.
ScriptStep ScriptRequestCommands::openDesk(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "expected open-desk DESK DISPLAY-ID W H SCALE [peep|workstation]";
  if (line.words.size() != 5 && line.words.size() != 6) return refusedLine(std::string(usage));
  const auto desk = Words::whole<std::uint16_t>(line.words[0]);
  const auto display = Words::whole<std::uint32_t>(line.words[1]);
  const auto w = Words::anyNumber(line.words[2]);
  const auto h = Words::anyNumber(line.words[3]);
  const auto scale = Words::anyNumber(line.words[4]);
  if (!desk || !display || !w || !h || !scale) return refusedLine(std::string(usage) + " with numbers");
  std::uint8_t mode = static_cast<std::uint8_t>(ViewportMode::workstation);
  if (line.words.size() == 6) {
    if (line.words[5] != "peep" && line.words[5] != "workstation") return refusedLine(std::string(usage));
    mode = static_cast<std::uint8_t>(line.words[5] == "peep" ? ViewportMode::peep : ViewportMode::workstation);
  }
  const auto pixels = [&](double points) {
    const double value = std::round(points * *scale);
    return std::isfinite(value) && std::abs(value) < 2e9 ? static_cast<std::int32_t>(value) : 0;
  };
  return sendingStep({msg::OpenDesk{DeskOpenRequest{*desk, *display, pixels(*w), pixels(*h), *w, *h, *scale, mode}}});
}

ScriptStep ScriptRequestCommands::closeDesk(const ScriptLine& line, ScriptState&) {
  const auto desk = line.words.size() == 1 ? Words::whole<std::uint16_t>(line.words[0]) : std::nullopt;
  if (!desk) return refusedLine("expected close-desk DESK");
  return sendingStep({msg::CloseDesk{*desk}});
}

// desk DESK COMMAND...: the command's messages addressed to one desk.
ScriptStep ScriptRequestCommands::desk(const ScriptLine& line, ScriptState& state) {
  const auto [deskWord, command] = Words::firstWord(line.rest);
  const auto desk = Words::whole<std::uint16_t>(deskWord);
  const auto [name, rest] = Words::firstWord(command);
  if (!desk || name.empty()) return refusedLine("expected desk DESK COMMAND...");
  const ScriptCommand* inner = ScriptCatalog::find(name);
  if (!inner || name == "desk") return refusedLine("unknown command \"" + std::string(name) + "\" after desk");
  ScriptLine innerLine{line.number, rest, Words::split(rest), line.readFile};
  auto step = inner->parse(innerLine, state);
  if (!step) return step;
  if (step->messages.empty()) return refusedLine(std::string(name) + " sends nothing to a desk");
  for (auto& message : step->messages) {
    if (!DeskWire::isDeskScoped(message)) {
      return refusedLine(std::string(message.typeName()) + " is not one a desk carries");
    }
    message = msg::DeskScoped::wrap(*desk, std::move(message));
  }
  return step;
}

// --- apps, windows and menus ---

// activate-app BUNDLE [launch]: brings the app to the front, starting it when asked.
ScriptStep ScriptRequestCommands::activateApp(const ScriptLine& line, ScriptState&) {
  const bool launch = line.words.size() == 2 && line.words[1] == "launch";
  if (line.words.size() != 1 && !launch) return refusedLine("expected activate-app BUNDLE [launch]");
  return sendingStep({msg::ActivateApp{std::string(line.words[0]), launch}});
}

ScriptStep ScriptRequestCommands::appIcon(const ScriptLine& line, ScriptState&) {
  return bundle(line, "app-icon", [](std::string id) { return msg::RequestAppIcon{std::move(id)}; });
}

ScriptStep ScriptRequestCommands::installedApps(const ScriptLine& line, ScriptState&) {
  return bare(line, "installed-apps", msg::RequestInstalledApps{});
}

ScriptStep ScriptRequestCommands::appAction(const ScriptLine& line, ScriptState&) {
  const auto action = line.words.size() == 2 ? rawAction(kAppActions, line.words[0]) : std::nullopt;
  if (!action) return refusedLine("expected app-action " + joined(kAppActions) + " BUNDLE");
  return sendingStep({msg::AppAction{*action, std::string(line.words[1])}});
}

// window-action ACTION [BUNDLE [DISPLAY-ID]]: the front window (of BUNDLE's app when given).
ScriptStep ScriptRequestCommands::windowAction(const ScriptLine& line, ScriptState&) {
  const auto usage = "expected window-action ACTION [BUNDLE [DISPLAY-ID]], ACTION one of " + joined(kWindowActions);
  if (line.words.empty() || line.words.size() > 3) return refusedLine(usage);
  const auto action = rawAction(kWindowActions, line.words[0]);
  const auto display = line.words.size() == 3 ? Words::whole<std::uint32_t>(line.words[2]) : std::uint32_t{0};
  if (!action || !display) return refusedLine(usage);
  const std::string target = line.words.size() >= 2 ? std::string(line.words[1]) : std::string();
  return sendingStep({msg::WindowAction{*action, target, *display}});
}

ScriptStep ScriptRequestCommands::menuBar(const ScriptLine& line, ScriptState&) {
  return bundle(line, "menu-bar", [](std::string id) { return msg::RequestMenuBar{std::move(id)}; });
}

namespace {

// PATH "TITLE"...: an index path with one quoted title a level.
std::expected<std::pair<std::vector<std::uint16_t>, std::vector<std::string>>, std::string> pathWithTitles(
    std::string_view text, std::string_view usage) {
  const std::string command(usage.substr(0, usage.find(' ')));
  const auto [pathText, titlesText] = Words::firstWord(text);
  const auto path = Words::indexPath(pathText);
  if (!path) return std::unexpected("expected " + std::string(usage) + " with a path such as 1.0");
  std::vector<std::string> titles;
  for (std::string_view left = titlesText; !left.empty();) {
    auto title = Words::quoted(left);
    if (!title) return std::unexpected("in " + command + ": " + title.error());
    titles.push_back(std::move(*title));
  }
  if (titles.size() != path->size()) {
    return std::unexpected("expected " + std::string(usage) + " with one title for each level of the path");
  }
  return std::pair{*path, std::move(titles)};
}

}  // namespace

// menu-press BUNDLE PATH "TITLE"...: chooses the application's item at PATH (its menus'
// indexes joined by '.', "1.0"), named by one title a level.
ScriptStep ScriptRequestCommands::menuPress(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "menu-press BUNDLE PATH \"TITLE\"...";
  const auto [bundleID, rest] = Words::firstWord(line.rest);
  if (rest.empty()) return refusedLine("expected " + std::string(usage) + " with one title for each level of the path");
  auto pressed = pathWithTitles(rest, usage);
  if (!pressed) return refusedLine(pressed.error());
  return sendingStep({msg::PressMenuItem{std::string(bundleID), std::move(pressed->first), std::move(pressed->second)}});
}

ScriptStep ScriptRequestCommands::contextMenus(const ScriptLine& line, ScriptState&) {
  return onOff(line, "context-menus", [](bool on) { return msg::SetContextMenus{on}; });
}

// context-press PATH "TITLE"...: the item of the context menu the host showed last.
ScriptStep ScriptRequestCommands::contextPress(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "context-press PATH \"TITLE\"...";
  auto pressed = pathWithTitles(line.rest, usage);
  if (!pressed) return refusedLine(pressed.error());
  auto step = sendingStep({msg::PressContextMenuItem{0, std::move(pressed->first), std::move(pressed->second)}});
  step.latestContextMenu = true;
  return step;
}

// context-dismiss: closes the context menu the host showed last.
ScriptStep ScriptRequestCommands::contextDismiss(const ScriptLine& line, ScriptState&) {
  auto step = bare(line, "context-dismiss", msg::DismissContextMenu{0});
  if (step) step->latestContextMenu = true;
  return step;
}

// --- sound, microphone and camera ---

ScriptStep ScriptRequestCommands::sound(const ScriptLine& line, ScriptState&) {
  return onOff(line, "sound", [](bool on) { return msg::SetAudio{on}; });
}

ScriptStep ScriptRequestCommands::mic(const ScriptLine& line, ScriptState&) {
  return onOff(line, "mic", [](bool on) { return msg::SetMic{on}; });
}

// camera on|off [restore]: "restore" asks as a phone does when it turns the camera back on by
// itself, not at its user's touch.
ScriptStep ScriptRequestCommands::camera(const ScriptLine& line, ScriptState&) {
  const bool restore = line.words.size() == 2 && line.words[1] == "restore";
  const auto on = (line.words.size() == 1 || restore) ? Words::onOff(line.words[0]) : std::nullopt;
  if (!on) return refusedLine("expected camera on|off [restore]");
  return sendingStep({msg::SetCamera{*on, !restore}});
}

ScriptStep ScriptRequestCommands::hostMute(const ScriptLine& line, ScriptState&) {
  return onOff(line, "host-mute", [](bool on) { return msg::SetHostMute{on}; });
}

// --- files, logs and this device ---

ScriptStep ScriptRequestCommands::getFile(const ScriptLine& line, ScriptState&) {
  return bare(line, "get-file", msg::RequestSelectedFiles{});
}

ScriptStep ScriptRequestCommands::diagnosticsLog(const ScriptLine& line, ScriptState&) {
  return bare(line, "diagnostics-log", msg::RequestDiagnosticsLog{});
}

// push-token TOKEN [production]: where the host's notifications are pushed ("" retires it).
ScriptStep ScriptRequestCommands::pushToken(const ScriptLine& line, ScriptState&) {
  const bool production = line.words.size() == 2 && line.words[1] == "production";
  if (line.words.size() != 1 && !production) return refusedLine("expected push-token TOKEN [production]");
  std::string token(line.words[0]);
  if (token == "\"\"") token.clear();
  return sendingStep({msg::ClientPushToken{std::move(token), production}});
}

// host-identity "NAME" [KIND]: the name and kind this device shows for the host (KIND 0, the
// default, lets the host say; 1 to 5 are the kinds of computer its settings offer).
ScriptStep ScriptRequestCommands::hostIdentity(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "expected host-identity \"NAME\" [KIND]";
  std::string_view rest = line.rest;
  auto name = Words::quoted(rest);
  if (!name) return refusedLine(std::string(usage) + ": " + name.error());
  HostMacKindWrite kind = HostMacKindWrite::automatic();
  if (!rest.empty()) {
    const auto raw = Words::whole<std::uint8_t>(rest);
    if (!raw || *raw > 5) return refusedLine(std::string(usage) + " with KIND from 0 to 5");
    kind = HostMacKindWrite::fromWire(*raw);
  }
  return sendingStep({msg::SetHostIdentity{std::move(*name), kind}});
}

ScriptStep ScriptRequestCommands::ping(const ScriptLine& line, ScriptState&) { return bare(line, "ping", msg::Ping{}); }

// --- the script's own pace ---

ScriptStep ScriptRequestCommands::wait(const ScriptLine& line, ScriptState&) {
  const auto millis = line.words.size() == 1 ? Words::whole<std::int64_t>(line.words[0]) : std::nullopt;
  if (line.words.size() != 1) return refusedLine("expected wait MS");
  if (!millis || *millis < 0 || *millis > InputScript::maxWaitMillis) {
    return refusedLine("expected wait MS with a whole number of milliseconds from 0 to " +
                std::to_string(InputScript::maxWaitMillis));
  }
  InputScript::Step step;
  step.waitMillis = *millis;
  return step;
}

// await KIND [SECONDS]: holds the later lines until the host sends a message of KIND.
// await picture WxH [SECONDS]: holds them until the viewer decodes a picture of that size.
ScriptStep ScriptRequestCommands::await(const ScriptLine& line, ScriptState&) {
  InputScript::Step step;
  step.waitMillis = InputScript::defaultAwaitMillis;
  std::size_t secondsAt = 1;
  if (!line.words.empty() && line.words[0] == "picture") {
    if (line.words.size() < 2 || line.words.size() > 3) return refusedLine("expected await picture WxH [SECONDS]");
    const std::string_view size = line.words[1];
    const auto cross = size.find('x');
    const auto width = cross == std::string_view::npos ? std::nullopt : Words::whole<int>(size.substr(0, cross));
    const auto height = cross == std::string_view::npos ? std::nullopt : Words::whole<int>(size.substr(cross + 1));
    if (!width || !height || *width <= 0 || *height <= 0) {
      return refusedLine("expected await picture WxH [SECONDS] with WxH a size in pixels such as 1180x2556");
    }
    step.awaitedPicture = InputScript::Step::PictureSize{*width, *height};
    secondsAt = 2;
  } else {
    if (line.words.empty() || line.words.size() > 2) return refusedLine("expected await KIND [SECONDS]");
    std::optional<TavrelMessageType> kind;
    for (const TavrelMessageType type : allMessageTypes()) {
      const auto sender = messageSender(type);
      if (messageTypeName(type) == line.words[0] &&
          (sender == TavrelMessageSender::host || sender == TavrelMessageSender::either)) {
        kind = type;
      }
    }
    if (!kind) {
      return refusedLine("await takes a kind of message the host sends, not \"" + std::string(line.words[0]) + "\"");
    }
    step.awaited = kind;
  }
  if (line.words.size() == secondsAt + 1) {
    const auto seconds = Words::number(line.words[secondsAt]);
    if (!seconds || *seconds <= 0 || *seconds * 1000 > static_cast<double>(InputScript::maxWaitMillis)) {
      return refusedLine("expected await KIND [SECONDS] with SECONDS above 0 and at most 600");
    }
    step.waitMillis = static_cast<std::int64_t>(std::llround(*seconds * 1000));
  }
  return step;
}

}  // namespace tavrel

// The script's input commands: the pointer, keys, scrolling and gestures, typed and pasted
// text, and the device's clipboard.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "core/protocol/typing_pace.h"
#include "tools/tavrel-client/script_input_commands.h"
#include "tools/tavrel-client/script_words.h"

namespace tavrel {
namespace {

using Words = ScriptWords;

// The flags the host reads with a key: Shift, Control (this computer's Ctrl), Option (Alt) and
// Command (Ctrl too, as this computer takes it).
constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kControlFlag = 0x40000;
constexpr std::uint64_t kOptionFlag = 0x80000;
constexpr std::uint64_t kCommandFlag = 0x100000;

struct Modifier {
  std::string_view name;
  std::uint16_t keyCode;  // the phone's virtual key code
  std::uint64_t flag;
};

constexpr std::array<Modifier, 7> kModifiers{{
    {"shift", 56, kShiftFlag},
    {"ctrl", 59, kControlFlag},
    {"control", 59, kControlFlag},
    {"alt", 58, kOptionFlag},
    {"option", 58, kOptionFlag},
    {"cmd", 55, kCommandFlag},
    {"command", 55, kCommandFlag},
}};

struct NamedKey {
  std::string_view name;
  std::uint16_t keyCode;
};

// The phone's virtual key codes, which the host maps to its own keyboard.
constexpr std::array<NamedKey, 78> kKeys{{
    {"a", 0},         {"s", 1},          {"d", 2},          {"f", 3},         {"h", 4},
    {"g", 5},         {"z", 6},          {"x", 7},          {"c", 8},         {"v", 9},
    {"b", 11},        {"q", 12},         {"w", 13},         {"e", 14},        {"r", 15},
    {"y", 16},        {"t", 17},         {"1", 18},         {"2", 19},        {"3", 20},
    {"4", 21},        {"6", 22},         {"5", 23},         {"equal", 24},    {"9", 25},
    {"7", 26},        {"minus", 27},     {"8", 28},         {"0", 29},        {"rightbracket", 30},
    {"o", 31},        {"u", 32},         {"leftbracket", 33}, {"i", 34},      {"p", 35},
    {"return", 36},   {"enter", 36},     {"l", 37},         {"j", 38},        {"quote", 39},
    {"k", 40},        {"semicolon", 41}, {"backslash", 42}, {"comma", 43},    {"slash", 44},
    {"n", 45},        {"m", 46},         {"period", 47},    {"tab", 48},      {"space", 49},
    {"grave", 50},    {"delete", 51},    {"backspace", 51}, {"escape", 53},   {"esc", 53},
    {"f1", 122},      {"f2", 120},       {"f3", 99},        {"f4", 118},      {"f5", 96},
    {"f6", 97},       {"f7", 98},        {"f8", 100},       {"f9", 101},      {"f10", 109},
    {"f11", 103},     {"f12", 111},      {"home", 115},     {"pageup", 116},  {"forwarddelete", 117},
    {"end", 119},     {"pagedown", 121}, {"left", 123},     {"right", 124},   {"down", 125},
    {"up", 126},      {"insert", 114},   {"help", 114},
}};

// The keys a phone's media row sends, by the numbers the host reads.
constexpr std::array<NamedKey, 15> kMediaKeys{{
    {"volume-up", 0},         {"volume-down", 1},     {"brightness-up", 2},        {"brightness-down", 3},
    {"power", 6},             {"mute", 7},            {"eject", 14},               {"play", 16},
    {"next", 17},             {"previous", 18},       {"forward", 19},             {"rewind", 20},
    {"keyboard-light-up", 21}, {"keyboard-light-down", 22}, {"keyboard-light", 23},
}};

// Keys a phone's own keyboard sends as named keys rather than key codes.
std::optional<TavrelKey> phoneKey(std::string_view name) {
  if (name == "space") return TavrelKey::space;
  if (name == "return") return TavrelKey::returnKey;
  if (name == "delete") return TavrelKey::deleteKey;
  return std::nullopt;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> expectWords(const ScriptLine& line, std::size_t expected, std::string_view usage) {
  if (line.words.size() == expected) return std::nullopt;
  return "expected " + std::string(usage);
}

std::optional<std::string> coordinates(const ScriptLine& line, std::string_view usage, bool allowNegative,
                                       ScriptState::Point& out) {
  if (auto error = expectWords(line, 2, usage)) return error;
  const auto x = Words::number(line.words[0]);
  const auto y = Words::number(line.words[1]);
  if (!x || !y) return "expected " + std::string(usage) + " with numbers";
  const double limit = InputScript::maxCoordinate;
  const double low = allowNegative ? -limit : 0;
  if (*x < low || *x > limit || *y < low || *y > limit) return "numbers out of range in " + std::string(usage);
  out = {*x, *y};
  return std::nullopt;
}

ScriptStep quotedText(const ScriptLine& line, std::string_view command, TavrelMessage (*make)(std::string)) {
  if (line.rest.size() < 2 || line.rest.front() != '"') return refusedLine("expected " + std::string(command) + " \"...\"");
  auto out = Words::onlyQuoted(line.rest);
  if (!out) return refusedLine(out.error());
  if (out->empty()) return refusedLine("empty text");
  return sendingStep({make(std::move(*out))});
}

}  // namespace

ScriptStep ScriptInputCommands::move(const ScriptLine& line, ScriptState& state) {
  ScriptState::Point point;
  if (auto error = coordinates(line, "move X Y", false, point)) return refusedLine(*error);
  state.position = point;
  const auto phase = state.buttonDownLine ? PointerPhase::drag : PointerPhase::move;
  return sendingStep({msg::PointerEvent{phase, point.x, point.y, 0}});
}

// move-by DX DY [BUTTONS [CLICKS [PRESSURE]]]: a trackpad's relative move, with the buttons held
// (a bit each: 1 left, 2 right) and the click count of a press.
ScriptStep ScriptInputCommands::moveBy(const ScriptLine& line, ScriptState&) {
  constexpr std::string_view usage = "move-by DX DY [BUTTONS [CLICKS [PRESSURE]]]";
  if (line.words.size() < 2 || line.words.size() > 5) return refusedLine("expected " + std::string(usage));
  const auto dx = Words::number(line.words[0]);
  const auto dy = Words::number(line.words[1]);
  const auto buttons = line.words.size() > 2 ? Words::whole<std::uint8_t>(line.words[2]) : std::uint8_t{0};
  const auto clicks = line.words.size() > 3 ? Words::whole<std::uint8_t>(line.words[3]) : std::uint8_t{0};
  const auto pressure = line.words.size() > 4 ? Words::number(line.words[4]) : 0.0;
  if (!dx || !dy || !buttons || !clicks || !pressure || *pressure < 0 || *pressure > 1) {
    return refusedLine("expected " + std::string(usage) + " with numbers (PRESSURE from 0 to 1)");
  }
  const double limit = InputScript::maxCoordinate;
  if (std::abs(*dx) > limit || std::abs(*dy) > limit) return refusedLine("numbers out of range in " + std::string(usage));
  return sendingStep({msg::PointerRelative{*dx, *dy, *buttons, *clicks, *pressure, 0}});
}

ScriptStep ScriptInputCommands::click(const ScriptLine& line, ScriptState& state) {
  if (line.words.size() > 1) return refusedLine("expected click [left|right]");
  const std::string which = line.words.empty() ? "left" : lowered(line.words[0]);
  if (which != "left" && which != "right") return refusedLine("expected click [left|right]");
  if (state.buttonDownLine) return refusedLine("click while the button is held");
  // Both coordinates negative: a click where the host's cursor is.
  const ScriptState::Point at = state.position.value_or(ScriptState::Point{-1, -1});
  const auto phase = which == "left" ? PointerPhase::click : PointerPhase::rightClick;
  return sendingStep({msg::PointerEvent{phase, at.x, at.y, 0}});
}

ScriptStep ScriptInputCommands::down(const ScriptLine& line, ScriptState& state) {
  if (!line.words.empty()) return refusedLine("expected down");
  if (!state.position) return refusedLine("down before any move");
  if (state.buttonDownLine) {
    return refusedLine("down while the button is held (pressed on line " + std::to_string(*state.buttonDownLine) + ")");
  }
  state.buttonDownLine = line.number;
  return sendingStep({msg::PointerEvent{PointerPhase::down, state.position->x, state.position->y, 0}});
}

ScriptStep ScriptInputCommands::up(const ScriptLine& line, ScriptState& state) {
  if (!line.words.empty()) return refusedLine("expected up");
  if (!state.position) return refusedLine("up before any move");
  if (!state.buttonDownLine) return refusedLine("up without down");
  state.buttonDownLine.reset();
  return sendingStep({msg::PointerEvent{PointerPhase::up, state.position->x, state.position->y, 0}});
}

ScriptStep ScriptInputCommands::scroll(const ScriptLine& line, ScriptState& state) {
  ScriptState::Point delta;
  if (auto error = coordinates(line, "scroll DX DY", true, delta)) return refusedLine(*error);
  if (state.buttonDownLine) return refusedLine("scroll while the button is held");
  const ScriptState::Point at = state.position.value_or(ScriptState::Point{-1, -1});
  auto event = [&](ScrollGesturePhase phase, ScriptState::Point by) {
    return msg::ScrollEvent{by.x, by.y, at.x, at.y, phase, ScrollMomentumPhase::none, false, 0};
  };
  // One wheel gesture: its start and end carry no distance.
  return sendingStep({event(ScrollGesturePhase::began, {}), event(ScrollGesturePhase::changed, delta),
                  event(ScrollGesturePhase::ended, {})});
}

// magnify M: one pinch gesture that zooms by M (0.1 is ten percent larger, -0.1 smaller).
ScriptStep ScriptInputCommands::magnify(const ScriptLine& line, ScriptState&) {
  if (auto error = expectWords(line, 1, "magnify M")) return refusedLine(*error);
  const auto by = Words::number(line.words[0]);
  if (!by || std::abs(*by) > InputScript::maxCoordinate) return refusedLine("expected magnify M with a number");
  auto event = [](ScrollGesturePhase phase, double magnitude) {
    return msg::GestureEvent{GestureKind::magnify, magnitude, phase};
  };
  return sendingStep({event(ScrollGesturePhase::began, 0), event(ScrollGesturePhase::changed, *by),
                  event(ScrollGesturePhase::ended, 0)});
}

ScriptStep ScriptInputCommands::key(const ScriptLine& line, ScriptState&) {
  if (auto error = expectWords(line, 1, "key NAME")) return refusedLine(*error);
  const std::string chord = lowered(line.words[0]);
  std::vector<const Modifier*> held;
  std::string_view rest = chord;
  for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
    const std::string_view part = rest.substr(0, plus);
    if (part == "super") return refusedLine("this computer takes no Super key from a device");
    const auto* modifier =
        std::find_if(kModifiers.begin(), kModifiers.end(), [&](const Modifier& m) { return m.name == part; });
    if (modifier == kModifiers.end()) return refusedLine("unknown modifier \"" + std::string(part) + "\"");
    if (std::any_of(held.begin(), held.end(), [&](const Modifier* m) { return m->flag == modifier->flag; })) {
      return refusedLine("modifier \"" + std::string(part) + "\" given twice");
    }
    held.push_back(modifier);
    rest.remove_prefix(plus + 1);
  }
  const auto* named = std::find_if(kKeys.begin(), kKeys.end(), [&](const NamedKey& k) { return k.name == rest; });
  if (named == kKeys.end()) return refusedLine("unknown key \"" + std::string(rest) + "\"");

  if (held.empty()) {
    if (auto tavrelKey = phoneKey(rest)) return sendingStep({msg::KeyEvent{*tavrelKey}});
  }
  // As a hardware keyboard sends it: modifiers down, the key down and up, modifiers up.
  std::vector<TavrelMessage> messages;
  std::uint64_t flags = 0;
  for (const Modifier* modifier : held) {
    flags |= modifier->flag;
    messages.push_back(msg::HidKeyEvent{true, modifier->keyCode, flags});
  }
  messages.push_back(msg::HidKeyEvent{true, named->keyCode, flags});
  messages.push_back(msg::HidKeyEvent{false, named->keyCode, flags});
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    flags &= ~(*it)->flag;
    messages.push_back(msg::HidKeyEvent{false, (*it)->keyCode, flags});
  }
  return sendingStep(std::move(messages));
}

// workspace left|right: the phone's keys for the workspace beside the current one.
ScriptStep ScriptInputCommands::workspace(const ScriptLine& line, ScriptState&) {
  if (line.words.size() != 1 || (line.words[0] != "left" && line.words[0] != "right")) {
    return refusedLine("expected workspace left|right");
  }
  return sendingStep({msg::KeyEvent{line.words[0] == "left" ? TavrelKey::missionSpaceLeft : TavrelKey::missionSpaceRight}});
}

// media-key NAME: pressed and released.
ScriptStep ScriptInputCommands::mediaKey(const ScriptLine& line, ScriptState&) {
  if (auto error = expectWords(line, 1, "media-key NAME")) return refusedLine(*error);
  const auto* named =
      std::find_if(kMediaKeys.begin(), kMediaKeys.end(), [&](const NamedKey& k) { return k.name == line.words[0]; });
  if (named == kMediaKeys.end()) return refusedLine("unknown media key \"" + std::string(line.words[0]) + "\"");
  return sendingStep({msg::MediaKeyEvent{named->keyCode, true, 0}, msg::MediaKeyEvent{named->keyCode, false, 0}});
}

ScriptStep ScriptInputCommands::text(const ScriptLine& line, ScriptState&) {
  auto step = quotedText(line, "text", [](std::string text) { return TavrelMessage(msg::TypeText{std::move(text)}); });
  if (step && step->messages.front().getIf<msg::TypeText>()->text.size() > TypingPace::maximumTypedBytes) {
    return refusedLine("text longer than the " + std::to_string(TypingPace::maximumTypedBytes) +
                " bytes the host types; paste it instead");
  }
  return step;
}

ScriptStep ScriptInputCommands::paste(const ScriptLine& line, ScriptState&) {
  return quotedText(line, "paste", [](std::string text) { return TavrelMessage(msg::PasteText{std::move(text)}); });
}

// paste-image FILE: the image (PNG or JPEG) pasted where the text cursor is.
ScriptStep ScriptInputCommands::pasteImage(const ScriptLine& line, ScriptState&) {
  if (auto error = expectWords(line, 1, "paste-image FILE")) return refusedLine(*error);
  const InputScript::ReadFile& read = *line.readFile;
  auto bytes = read(std::filesystem::path(std::string(line.words[0])));
  if (!bytes) return refusedLine(bytes.error());
  if (bytes->empty()) return refusedLine("the image " + std::string(line.words[0]) + " is empty");
  return sendingStep({msg::PasteImage{std::move(*bytes)}});
}

ScriptStep ScriptInputCommands::clipboard(const ScriptLine& line, ScriptState&) {
  return quotedText(line, "clipboard",
                    [](std::string text) { return TavrelMessage(msg::ClipboardText{std::move(text)}); });
}

}  // namespace tavrel

#include "tools/tavrel-client/input_script.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "core/protocol/binary_reader.h"

namespace tavrel {
namespace {

// CGEventFlags bits the host reads with a key.
constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kControlFlag = 0x40000;
constexpr std::uint64_t kOptionFlag = 0x80000;
constexpr std::uint64_t kCommandFlag = 0x100000;

struct Modifier {
  std::string_view name;
  std::uint16_t keyCode;  // the Mac's virtual key code
  std::uint64_t flag;
};

constexpr std::array<Modifier, 8> kModifiers{{
    {"shift", 56, kShiftFlag},
    {"ctrl", 59, kControlFlag},
    {"control", 59, kControlFlag},
    {"alt", 58, kOptionFlag},
    {"option", 58, kOptionFlag},
    {"cmd", 55, kCommandFlag},
    {"command", 55, kCommandFlag},
    {"super", 55, kCommandFlag},
}};

struct NamedKey {
  std::string_view name;
  std::uint16_t keyCode;
};

// The Mac's virtual key codes, which the host maps to its own keyboard.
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

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off the first word; the rest keeps its inner spacing.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  text = trimmed(text);
  const auto end = text.find_first_of(" \t");
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), trimmed(text.substr(end))};
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto [word, rest] = firstWord(text); !word.empty(); std::tie(word, rest) = firstWord(rest)) {
    out.push_back(word);
  }
  return out;
}

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

struct Point {
  double x = 0;
  double y = 0;
};

class Compiler {
 public:
  std::expected<InputScript, InputScriptError> run(std::string_view text) {
    int line = 0;
    while (!text.empty() || line == 0) {
      ++line;
      const auto newline = text.find('\n');
      const std::string_view raw = text.substr(0, newline);
      text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
      const std::string_view content = trimmed(raw);
      if (content.empty() || content.front() == '#') continue;
      if (auto error = command(content, line)) return std::unexpected(InputScriptError{line, std::move(*error)});
    }
    if (buttonDownLine_) {
      return std::unexpected(InputScriptError{*buttonDownLine_, "the button pressed here is never released"});
    }
    return std::move(script_);
  }

 private:
  using Failure = std::optional<std::string>;

  Failure command(std::string_view content, int line) {
    const auto [name, rest] = firstWord(content);
    if (name == "text") return text(rest, line);
    const auto arguments = words(rest);
    if (name == "move") return move(arguments, line);
    if (name == "click") return click(arguments, line);
    if (name == "down" || name == "up") return button(name == "down", arguments, line);
    if (name == "key") return key(arguments, line);
    if (name == "scroll") return scroll(arguments, line);
    if (name == "wait") return wait(arguments, line);
    if (name == "fit") return fit(arguments, line);
    if (name == "add-display") return addDisplay(arguments, line);
    if (name == "remove-display" || name == "reshape-display") return changeDisplay(name, arguments, line);
    if (name == "arrange") return arrange(arguments, line);
    if (name == "menu-bar") return menuBar(arguments, line);
    if (name == "menu-press") return menuPress(rest, line);
    return "unknown command \"" + std::string(name) + "\"";
  }

  // Display sizes go to the host as written, also zero, negative or not finite ("nan",
  // "inf"): the host is the one to refuse them.
  static std::optional<double> anyNumber(std::string_view text) {
    if (text == "nan") return std::nan("");
    if (text == "inf") return INFINITY;
    if (text == "-inf") return -INFINITY;
    double value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
  }

  template <class T>
  static std::optional<T> whole(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
  }

  // fit W H | fit off: Fill the Screen at W x H pixels, or off.
  Failure fit(const std::vector<std::string_view>& arguments, int line) {
    if (arguments.size() == 1 && arguments[0] == "off") {
      add(line, {msg::FitScreenRequest{false, 0, 0, true}});
      return std::nullopt;
    }
    if (auto error = count(arguments, 2, "fit W H or fit off")) return error;
    const auto w = whole<std::uint32_t>(arguments[0]);
    const auto h = whole<std::uint32_t>(arguments[1]);
    if (!w || !h) return std::string("expected fit W H with whole numbers of pixels");
    add(line, {msg::FitScreenRequest{true, *w, *h, true}});
    return std::nullopt;
  }

  // add-display NUMBER W H SCALE [X Y] [use]: a display of W x H points (NUMBER 0: the host
  // picks); with "use", the phone views it once it is made.
  Failure addDisplay(std::vector<std::string_view> arguments, int line) {
    const bool use = !arguments.empty() && arguments.back() == "use";
    if (use) arguments.pop_back();
    if (arguments.size() != 4 && arguments.size() != 6) {
      return std::string("expected add-display NUMBER W H SCALE [X Y] [use]");
    }
    const auto number = whole<std::uint16_t>(arguments[0]);
    const auto w = anyNumber(arguments[1]);
    const auto h = anyNumber(arguments[2]);
    const auto scale = whole<std::uint8_t>(arguments[3]);
    if (!number || !w || !h || !scale) {
      return std::string("expected add-display NUMBER W H SCALE [X Y] [use] with numbers");
    }
    AddDisplayRequest request{static_cast<std::uint32_t>(line), *number, *w, *h, *scale, use, std::nullopt};
    if (arguments.size() == 6) {
      const auto x = anyNumber(arguments[4]);
      const auto y = anyNumber(arguments[5]);
      if (!x || !y) return std::string("expected add-display NUMBER W H SCALE X Y [use] with numbers");
      request.place = AddDisplayRequest::Place{*x, *y};
    }
    add(line, {msg::AddDisplay{request}});
    return std::nullopt;
  }

  // remove-display NUMBER | reshape-display NUMBER W H
  Failure changeDisplay(std::string_view name, const std::vector<std::string_view>& arguments, int line) {
    const bool reshape = name == "reshape-display";
    if (auto error = count(arguments, reshape ? 3 : 1, reshape ? "reshape-display NUMBER W H" : "remove-display NUMBER")) {
      return error;
    }
    const auto number = whole<std::uint16_t>(arguments[0]);
    if (!number) return std::string("expected a display number");
    if (!reshape) {
      add(line, {msg::RemoveDisplay{*number}});
      return std::nullopt;
    }
    const auto w = anyNumber(arguments[1]);
    const auto h = anyNumber(arguments[2]);
    if (!w || !h) return std::string("expected reshape-display NUMBER W H with numbers");
    add(line, {msg::ReshapeDisplay{*number, *w, *h}});
    return std::nullopt;
  }

  // arrange DISPLAY-ID X Y: places one display of the host's arrangement.
  Failure arrange(const std::vector<std::string_view>& arguments, int line) {
    if (auto error = count(arguments, 3, "arrange DISPLAY-ID X Y")) return error;
    const auto id = whole<std::uint32_t>(arguments[0]);
    const auto x = anyNumber(arguments[1]);
    const auto y = anyNumber(arguments[2]);
    if (!id || !x || !y) return std::string("expected arrange DISPLAY-ID X Y with numbers");
    add(line, {msg::ArrangeDisplays{{DisplayPlacement{*id, *x, *y}}, 0}});
    return std::nullopt;
  }

  static Failure count(const std::vector<std::string_view>& arguments, std::size_t expected, std::string_view usage) {
    if (arguments.size() == expected) return std::nullopt;
    return "expected " + std::string(usage);
  }

  Failure coordinates(const std::vector<std::string_view>& arguments, std::string_view usage, double limit,
                      bool allowNegative, Point& out) {
    if (auto error = count(arguments, 2, usage)) return error;
    const auto x = number(arguments[0]);
    const auto y = number(arguments[1]);
    if (!x || !y) return "expected " + std::string(usage) + " with numbers";
    const double low = allowNegative ? -limit : 0;
    if (*x < low || *x > limit || *y < low || *y > limit) {
      return "numbers out of range in " + std::string(usage);
    }
    out = {*x, *y};
    return std::nullopt;
  }

  Failure move(const std::vector<std::string_view>& arguments, int line) {
    Point point;
    if (auto error = coordinates(arguments, "move X Y", InputScript::maxCoordinate, false, point)) return error;
    position_ = point;
    const auto phase = buttonDownLine_ ? PointerPhase::drag : PointerPhase::move;
    add(line, {msg::PointerEvent{phase, point.x, point.y, 0}});
    return std::nullopt;
  }

  Failure click(const std::vector<std::string_view>& arguments, int line) {
    if (arguments.size() > 1) return "expected click [left|right]";
    const std::string which = arguments.empty() ? "left" : lowered(arguments[0]);
    if (which != "left" && which != "right") return "expected click [left|right]";
    if (buttonDownLine_) return "click while the button is held";
    // Both coordinates negative: a click where the host's cursor is.
    const Point at = position_.value_or(Point{-1, -1});
    const auto phase = which == "left" ? PointerPhase::click : PointerPhase::rightClick;
    add(line, {msg::PointerEvent{phase, at.x, at.y, 0}});
    return std::nullopt;
  }

  Failure button(bool down, const std::vector<std::string_view>& arguments, int line) {
    if (!arguments.empty()) return down ? "expected down" : "expected up";
    if (!position_) return down ? "down before any move" : "up before any move";
    if (down && buttonDownLine_) return "down while the button is held (pressed on line " +
                                        std::to_string(*buttonDownLine_) + ")";
    if (!down && !buttonDownLine_) return "up without down";
    buttonDownLine_ = down ? std::optional<int>(line) : std::nullopt;
    add(line, {msg::PointerEvent{down ? PointerPhase::down : PointerPhase::up, position_->x, position_->y, 0}});
    return std::nullopt;
  }

  Failure key(const std::vector<std::string_view>& arguments, int line) {
    if (auto error = count(arguments, 1, "key NAME")) return error;
    const std::string chord = lowered(arguments[0]);
    std::vector<const Modifier*> held;
    std::string_view rest = chord;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
      const std::string_view part = rest.substr(0, plus);
      const auto* modifier = std::find_if(kModifiers.begin(), kModifiers.end(),
                                          [&](const Modifier& m) { return m.name == part; });
      if (modifier == kModifiers.end()) return "unknown modifier \"" + std::string(part) + "\"";
      if (std::any_of(held.begin(), held.end(), [&](const Modifier* m) { return m->flag == modifier->flag; })) {
        return "modifier \"" + std::string(part) + "\" given twice";
      }
      held.push_back(modifier);
      rest.remove_prefix(plus + 1);
    }
    const auto* named = std::find_if(kKeys.begin(), kKeys.end(), [&](const NamedKey& k) { return k.name == rest; });
    if (named == kKeys.end()) return "unknown key \"" + std::string(rest) + "\"";

    if (held.empty()) {
      if (auto tavrelKey = phoneKey(rest)) {
        add(line, {msg::KeyEvent{*tavrelKey}});
        return std::nullopt;
      }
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
    add(line, std::move(messages));
    return std::nullopt;
  }

  // Takes one quoted string off the front of `rest` (\" \\ \n \t inside), leaving what follows.
  static std::expected<std::string, std::string> quoted(std::string_view& rest) {
    if (rest.size() < 2 || rest.front() != '"') return std::unexpected(std::string("expected a quoted text"));
    std::string out;
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] != '\\') {
        out.push_back(rest[i]);
        continue;
      }
      if (++i == rest.size()) break;
      switch (rest[i]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        default: return std::unexpected("unknown escape \"\\" + std::string(1, rest[i]) + "\" in text");
      }
    }
    if (i >= rest.size()) return std::unexpected(std::string("text without its closing quote"));
    // The host reads texts as UTF-8 and refuses the message otherwise.
    if (!isValidUTF8(asBytes(out))) return std::unexpected(std::string("text that is not UTF-8"));
    rest = trimmed(rest.substr(i + 1));
    return out;
  }

  Failure text(std::string_view rest, int line) {
    if (rest.size() < 2 || rest.front() != '"') return "expected text \"...\"";
    auto out = quoted(rest);
    if (!out) return out.error();
    if (!rest.empty()) return "unexpected characters after the closing quote";
    if (out->empty()) return "empty text";
    add(line, {msg::TypeText{std::move(*out)}});
    return std::nullopt;
  }

  // menu-bar BUNDLE: asks for the menus of that application.
  Failure menuBar(const std::vector<std::string_view>& arguments, int line) {
    if (auto error = count(arguments, 1, "menu-bar BUNDLE")) return error;
    add(line, {msg::RequestMenuBar{std::string(arguments[0])}});
    return std::nullopt;
  }

  // menu-press BUNDLE PATH "TITLE"...: chooses the application's item at PATH (its menus'
  // indexes joined by '.', "1.0"), named by one title a level.
  Failure menuPress(std::string_view rest, int line) {
    const auto [bundle, afterBundle] = firstWord(rest);
    const auto [pathText, titlesText] = firstWord(afterBundle);
    std::vector<std::uint16_t> path;
    for (std::string_view left = pathText; !left.empty();) {
      const auto dot = left.find('.');
      const auto index = whole<std::uint16_t>(left.substr(0, dot));
      if (!index) return std::string("expected menu-press BUNDLE PATH \"TITLE\"... with a path such as 1.0");
      path.push_back(*index);
      if (dot == std::string_view::npos) break;
      left.remove_prefix(dot + 1);
    }
    std::vector<std::string> titles;
    for (std::string_view left = titlesText; !left.empty();) {
      auto title = quoted(left);
      if (!title) return "in menu-press: " + title.error();
      titles.push_back(std::move(*title));
    }
    if (path.empty() || titles.size() != path.size()) {
      return std::string("expected menu-press BUNDLE PATH \"TITLE\"... with one title for each level of the path");
    }
    add(line, {msg::PressMenuItem{std::string(bundle), std::move(path), std::move(titles)}});
    return std::nullopt;
  }

  Failure scroll(const std::vector<std::string_view>& arguments, int line) {
    Point delta;
    if (auto error = coordinates(arguments, "scroll DX DY", InputScript::maxCoordinate, true, delta)) return error;
    if (buttonDownLine_) return "scroll while the button is held";
    const Point at = position_.value_or(Point{-1, -1});
    auto event = [&](ScrollGesturePhase phase, Point by) {
      return msg::ScrollEvent{by.x, by.y, at.x, at.y, phase, ScrollMomentumPhase::none, false, 0};
    };
    // One wheel gesture: its start and end carry no distance.
    add(line, {event(ScrollGesturePhase::began, {}), event(ScrollGesturePhase::changed, delta),
               event(ScrollGesturePhase::ended, {})});
    return std::nullopt;
  }

  Failure wait(const std::vector<std::string_view>& arguments, int line) {
    if (auto error = count(arguments, 1, "wait MS")) return error;
    std::int64_t millis = 0;
    const auto* end = arguments[0].data() + arguments[0].size();
    auto [ptr, ec] = std::from_chars(arguments[0].data(), end, millis);
    if (ec != std::errc() || ptr != end || millis < 0 || millis > InputScript::maxWaitMillis) {
      return "expected wait MS with a whole number of milliseconds from 0 to " +
             std::to_string(InputScript::maxWaitMillis);
    }
    script_.steps.push_back({{}, millis, line});
    return std::nullopt;
  }

  void add(int line, std::vector<TavrelMessage> messages) { script_.steps.push_back({std::move(messages), 0, line}); }

  InputScript script_;
  std::optional<Point> position_;
  std::optional<int> buttonDownLine_;
};

}  // namespace

std::string InputScriptError::description() const { return "line " + std::to_string(line) + ": " + message; }

std::expected<InputScript, InputScriptError> InputScript::parse(std::string_view text) { return Compiler().run(text); }

}  // namespace tavrel

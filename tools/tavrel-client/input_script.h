#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/tavrel_message.h"

namespace tavrel {

// Why a script was refused: the line (from 1) and what is wrong with it.
struct InputScriptError {
  int line = 0;
  std::string message;

  // "line 3: unknown command \"jump\"".
  std::string description() const;
  bool operator==(const InputScriptError&) const = default;
};

// A small script of input, one command a line, turned into the messages a phone sends:
//
//   move X Y          pointer to (X, Y), display points of the viewed display; a drag while
//                     the button is down
//   click [left|right]  a click where the pointer was last moved (at the host's cursor when
//                     the script has not moved it)
//   down / up         press or release the left button where the pointer is
//   key NAME          a key, with modifiers joined by '+' ("return", "ctrl+c", "shift+tab")
//   text "..."        typed text; \" \\ \n \t inside the quotes
//   scroll DX DY      a wheel scroll by (DX, DY) points where the pointer is
//   wait MS           a pause of MS milliseconds
//   fit W H / fit off Fill the Screen at W x H pixels, or off again
//   add-display N W H S [X Y] [use]  a display of W x H points at scale S (N 0: the host
//                     numbers it), placed at (X, Y) when given; "use": the phone views it
//   remove-display N  /  reshape-display N W H  /  arrange DISPLAY-ID X Y
//   menu-bar BUNDLE   ask for the menus of that application
//   menu-press BUNDLE PATH "TITLE"...  choose that application's menu item at PATH (indexes
//                     joined by '.', "1.0"), with one quoted title for each level
//
// Blank lines and lines starting with '#' are skipped. Parsing is strict: an unknown command,
// a missing, extra or malformed argument, a position outside 0..1000000, text that is not
// UTF-8, a button pressed twice or released unpressed, or a script that ends with the button
// held is an error.
struct InputScript {
  // What the runner does in turn: send messages, or pause.
  struct Step {
    std::vector<TavrelMessage> messages;
    std::int64_t waitMillis = 0;  // a pause when `messages` is empty
    int line = 0;
    bool operator==(const Step&) const = default;
  };

  static constexpr double maxCoordinate = 1'000'000;
  static constexpr std::int64_t maxWaitMillis = 600'000;

  static std::expected<InputScript, InputScriptError> parse(std::string_view text);

  std::vector<Step> steps;
  bool operator==(const InputScript&) const = default;
};

}  // namespace tavrel

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tavrel-client/input_script.h"

namespace tavrel {

// What a script's lines have set up so far: where the pointer is and whether its button is held.
struct ScriptState {
  struct Point {
    double x = 0;
    double y = 0;
  };
  std::optional<Point> position;
  std::optional<int> buttonDownLine;
};

// One line given to a command of an input script: its number, the text after the command's
// name and its words.
struct ScriptLine {
  int number = 0;
  std::string_view rest;
  std::vector<std::string_view> words;
  const InputScript::ReadFile* readFile = nullptr;
};

using ScriptStep = std::expected<InputScript::Step, std::string>;

// A step that sends these messages, and a line refused for this reason.
InputScript::Step sendingStep(std::vector<TavrelMessage> messages);
ScriptStep refusedLine(std::string reason);

}  // namespace tavrel

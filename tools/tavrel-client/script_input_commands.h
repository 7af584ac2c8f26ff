#pragma once

#include "tools/tavrel-client/script_line.h"

namespace tavrel {

// The input commands of a script: the pointer and its button (which keep state across lines),
// keys, scrolling and gestures, typed and pasted text, and the device's clipboard. A failure is
// the sentence the script's error carries.
struct ScriptInputCommands {
  static ScriptStep move(const ScriptLine& line, ScriptState& state);
  static ScriptStep moveBy(const ScriptLine& line, ScriptState& state);
  static ScriptStep click(const ScriptLine& line, ScriptState& state);
  static ScriptStep down(const ScriptLine& line, ScriptState& state);
  static ScriptStep up(const ScriptLine& line, ScriptState& state);
  static ScriptStep scroll(const ScriptLine& line, ScriptState& state);
  static ScriptStep magnify(const ScriptLine& line, ScriptState& state);
  static ScriptStep key(const ScriptLine& line, ScriptState& state);
  static ScriptStep workspace(const ScriptLine& line, ScriptState& state);
  static ScriptStep mediaKey(const ScriptLine& line, ScriptState& state);
  static ScriptStep text(const ScriptLine& line, ScriptState& state);
  static ScriptStep paste(const ScriptLine& line, ScriptState& state);
  static ScriptStep pasteImage(const ScriptLine& line, ScriptState& state);
  static ScriptStep clipboard(const ScriptLine& line, ScriptState& state);

  ScriptInputCommands() = delete;
};

}  // namespace tavrel

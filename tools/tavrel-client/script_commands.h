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

// One line given to a command: its number, the text after the command's name and its words.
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

// The commands of an input script, each turning one line into the step a phone takes. The
// pointer and its button keep state across lines; every other command stands alone. A failure
// is the sentence the script's error carries.
struct ScriptCommands {
  // Pointer, keys, text and the clipboard.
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

  // The screen and what is seen of it.
  static ScriptStep selectDisplay(const ScriptLine& line, ScriptState& state);
  static ScriptStep viewportMode(const ScriptLine& line, ScriptState& state);
  static ScriptStep viewport(const ScriptLine& line, ScriptState& state);
  static ScriptStep viewportState(const ScriptLine& line, ScriptState& state);
  static ScriptStep viewer(const ScriptLine& line, ScriptState& state);
  static ScriptStep stopStream(const ScriptLine& line, ScriptState& state);
  static ScriptStep keyFrame(const ScriptLine& line, ScriptState& state);
  static ScriptStep backdrop(const ScriptLine& line, ScriptState& state);
  static ScriptStep receiverReport(const ScriptLine& line, ScriptState& state);
  static ScriptStep dataSaver(const ScriptLine& line, ScriptState& state);
  static ScriptStep linkProbe(const ScriptLine& line, ScriptState& state);
  static ScriptStep localCursor(const ScriptLine& line, ScriptState& state);
  static ScriptStep cursorShape(const ScriptLine& line, ScriptState& state);
  static ScriptStep hideScreen(const ScriptLine& line, ScriptState& state);
  static ScriptStep wakeDisplay(const ScriptLine& line, ScriptState& state);
  static ScriptStep fit(const ScriptLine& line, ScriptState& state);

  // Displays and desks.
  static ScriptStep addDisplay(const ScriptLine& line, ScriptState& state);
  static ScriptStep reshapeDisplay(const ScriptLine& line, ScriptState& state);
  static ScriptStep removeDisplay(const ScriptLine& line, ScriptState& state);
  static ScriptStep arrange(const ScriptLine& line, ScriptState& state);
  static ScriptStep openDesk(const ScriptLine& line, ScriptState& state);
  static ScriptStep closeDesk(const ScriptLine& line, ScriptState& state);
  static ScriptStep desk(const ScriptLine& line, ScriptState& state);

  // Apps, windows and menus.
  static ScriptStep activateApp(const ScriptLine& line, ScriptState& state);
  static ScriptStep appIcon(const ScriptLine& line, ScriptState& state);
  static ScriptStep installedApps(const ScriptLine& line, ScriptState& state);
  static ScriptStep appAction(const ScriptLine& line, ScriptState& state);
  static ScriptStep windowAction(const ScriptLine& line, ScriptState& state);
  static ScriptStep menuBar(const ScriptLine& line, ScriptState& state);
  static ScriptStep menuPress(const ScriptLine& line, ScriptState& state);
  static ScriptStep contextMenus(const ScriptLine& line, ScriptState& state);
  static ScriptStep contextPress(const ScriptLine& line, ScriptState& state);
  static ScriptStep contextDismiss(const ScriptLine& line, ScriptState& state);

  // Sound, microphone and camera.
  static ScriptStep sound(const ScriptLine& line, ScriptState& state);
  static ScriptStep mic(const ScriptLine& line, ScriptState& state);
  static ScriptStep camera(const ScriptLine& line, ScriptState& state);
  static ScriptStep hostMute(const ScriptLine& line, ScriptState& state);

  // Files, logs and this device.
  static ScriptStep getFile(const ScriptLine& line, ScriptState& state);
  static ScriptStep diagnosticsLog(const ScriptLine& line, ScriptState& state);
  static ScriptStep pushToken(const ScriptLine& line, ScriptState& state);
  static ScriptStep hostIdentity(const ScriptLine& line, ScriptState& state);
  static ScriptStep ping(const ScriptLine& line, ScriptState& state);

  // The script's own pace.
  static ScriptStep wait(const ScriptLine& line, ScriptState& state);
  static ScriptStep await(const ScriptLine& line, ScriptState& state);

  ScriptCommands() = delete;
};

}  // namespace tavrel

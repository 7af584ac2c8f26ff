#pragma once

#include "tools/tavrel-client/script_line.h"

namespace tavrel {

// The requests of a script: what a phone asks of the host's screen, displays, desks, apps,
// windows, menus, sound and files, and the script's own pace. None keeps state between lines;
// a failure is the sentence the script's error carries.
struct ScriptRequestCommands {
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

  ScriptRequestCommands() = delete;
};

}  // namespace tavrel

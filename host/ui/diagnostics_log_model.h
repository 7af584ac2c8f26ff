#pragma once

namespace tavrel {

// The QML type `DiagnosticsLogModel` (module Tavrel.DesignModels) behind the diagnostic log
// controls: `refreshExport()` exports this run's log in the background (each appearance of the
// view calls it), `clearLog()` moves the log's start to now and exports again, `shareLog()`
// shows the exported file in the file manager. State: exportPath (empty until a file was
// exported), exportError (the last failure's description, empty when none) and
// refreshGeneration: only the latest run's result reaches the state. `exportSize()` reads the
// file's size from the file system on every call; -1 when it cannot.
class DiagnosticsLogModel {
 public:
  static void registerType(const char* uri);
  DiagnosticsLogModel() = delete;
};

}  // namespace tavrel

#pragma once

namespace tavrel {

// The QML type `ArrangementModel` (module Tavrel.DesignModels), which the arrangement canvas
// draws and edits: the displays as given (maps with displayID, name, x, y, width, height,
// kindRaw, number, flags), the DisplayArrangement being edited, and the canvas layout of both
// (tiles, the menu bar's place, the scale). Drops go through DisplayArrangementCanvasLayout,
// so the view only reports where the pointer went. Display ids travel as numbers (doubles),
// which hold every 32-bit id exactly.
//
// Read back: `origins` (id text -> {x, y}), `chosenMainID` (-1 when none), `mainID`, and
// `changedPlacements()` (list of {displayID, x, y}) for the owner's Done.
class DisplayArrangementCanvasModel {
 public:
  static void registerType(const char* uri);
  DisplayArrangementCanvasModel() = delete;
};

}  // namespace tavrel

#pragma once

#include "core/models/data_saver_mode.h"
#include "core/models/geometry.h"

namespace tavrel {

// What the session reads of a client's (or desk's) pipeline on the main actor: whether its
// viewer looks and its stream runs or is starting, its data-saver mode, and the area it
// captures. A copy taken when asked, so that it is never older than the pipeline itself.
struct PipelineState {
  bool viewerActive = false;
  bool streamingActive = false;
  bool streamingStartInFlight = false;
  bool hasVideoRoute = false;
  DataSaverMode dataSaverMode = DataSaverMode::standard;
  // The captured area in display points, where the client's view of it sits, and the
  // encoded picture's pixels.
  Point captureOrigin;
  Size captureSizePoints;
  Size visibleSizePoints;
  Point localOffset;
  int capturePixelWidth = 0;
  int capturePixelHeight = 0;

  // The viewer looks at the stream and the stream can reach it.
  bool isActiveViewer() const { return viewerActive && hasVideoRoute; }
  bool operator==(const PipelineState&) const = default;
};

}  // namespace tavrel

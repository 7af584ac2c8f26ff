#pragma once

#include "platform/capture/screen_capture.h"

namespace tavrel {

// Each frame's times on its road from the screen to the wire, written to the log by the stage
// that knows them, for the benchmarks that break the latency a viewer sees down by stage. Off
// unless the process runs with TAVREL_FRAME_TIMES=1: a line a frame is more than a day's log
// should hold. Times are monotonic seconds, as every time of a frame; lines are told apart
// from each other by the frame's presentation time.
class FrameTimesTrace {
 public:
  // Read once, on first use.
  static bool enabled();

  // "TavrelMac:frame captured pts=... produced=... read=... converted=... delivered=...": a
  // capture sample handed to the pipelines at `deliveredAt`. Times the backend did not say are 0.
  static void captured(const CaptureSample& sample, double deliveredAt);

  FrameTimesTrace() = delete;
};

}  // namespace tavrel

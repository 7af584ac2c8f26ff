#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "core/logging/bandwidth_counter.h"
#include "core/logging/fps_counter.h"
#include "core/logging/hot_path_counter.h"
#include "core/logging/latency_meter.h"
#include "core/models/data_saver_mode.h"
#include "host/ports/pipeline_perf_second.h"

namespace tavrel {

// What a pipeline carried since it was attached, for its end-of-session line.
struct SessionPerfTotals {
  double frames = 0;
  double wireKilobytes = 0;
  double worstCaptureGapMs = 0;
  double worstSendGapMs = 0;
  std::int64_t sendStalls = 0;
  std::int64_t vtDrops = 0;
  std::int64_t wireShed = 0;
  bool operator==(const SessionPerfTotals&) const = default;
};

// The counters and meters a pipeline keeps on its frame road. Each has its own lock: the
// road notes one event with one locked step and the main executor drains them once a second.
class PipelinePerf {
 public:
  static constexpr double kStallMs = 50;

  explicit PipelinePerf(const Clock& clock)
      : cropFPS(CounterWindow::oneSecond(), clock),
        networkFPS(CounterWindow::oneSecond(), clock),
        videoBytes(CounterWindow::oneSecond(), clock) {}
  PipelinePerf(const PipelinePerf&) = delete;
  PipelinePerf& operator=(const PipelinePerf&) = delete;

  // Adds one second into the totals.
  static void accumulate(SessionPerfTotals& totals, const PipelinePerfSecond& second);

  FPSCounter cropFPS;           // finished crops
  FPSCounter networkFPS;        // encoded frames handed to the send closure
  LatencyMeter captureGap{kStallMs};  // between captured frames while streaming
  LatencyMeter sendGap{kStallMs};     // between encoded frames sent
  LatencyMeter cropDuration{0};
  LatencyMeter encodeDuration{0};
  BandwidthCounter videoBytes;  // bytes of encoded frames sent
  // Frames left by the dirty-rectangle test and pan re-crops skipped by the notebook.
  HotPathCounter dirtySkips;
  // Every encoded frame and byte sent since the pipeline was attached, counted one by one: the
  // per-second rates leave out the part of a second after the last sample.
  std::atomic<std::int64_t> framesSent{0};
  std::atomic<std::int64_t> bytesSent{0};
  // Main executor only.
  SessionPerfTotals totals;
};

}  // namespace tavrel

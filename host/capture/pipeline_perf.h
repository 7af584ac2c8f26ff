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

namespace tavrel {

// One second of a pipeline's frame road, as the session's statistics tick takes it.
struct PipelinePerfSecond {
  bool streaming = false;
  double cropFPS = 0;
  double networkFPS = 0;
  LatencyMeter::Window crop;
  LatencyMeter::Window encode;
  int videoKbps = 0;
  int targetKbps = 0;
  int pacedSkips = 0;
  int wireHolds = 0;
  int ceilingKbps = 0;
  DataSaverMode dataSaver = DataSaverMode::standard;
  int encodeWidth = 0;
  int encodeHeight = 0;
  bool workstation = false;
  bool navigating = false;
  int dirtySkips = 0;
  int vtDrops = 0;
  HotPathCounter::Window handoffShed;
  HotPathCounter::Window vtShed;
  HotPathCounter::Window panShed;
  HotPathCounter::Window viewportShed;
  HotPathCounter::Window wireShed;
  LatencyMeter::Window captureGap;
  LatencyMeter::Window sendGap;
  bool operator==(const PipelinePerfSecond&) const = default;
};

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

  // The stage that shed frames in this second, first of: "viewport", "pan-crop",
  // "encode-pump", "encode-vt", "encode-ratecap", "wire"; empty when none did.
  static std::string bottleneck(const PipelinePerfSecond& second);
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

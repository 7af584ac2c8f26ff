#pragma once

#include "core/logging/hot_path_counter.h"
#include "core/logging/latency_meter.h"
#include "core/models/data_saver_mode.h"
#include "core/models/tavrel_message_enums.h"

namespace tavrel {

// One second of a pipeline's frame road, as the session's statistics tick takes it: what its
// performance line, the client's statistics and the session-end totals are made from.
struct PipelinePerfSecond {
  ViewportMode viewportMode = ViewportMode::peep;
  ViewportNavigationMode navigationMode = ViewportNavigationMode::settled;
  DataSaverMode dataSaverMode = DataSaverMode::standard;
  bool streaming = false;
  double cropFPS = 0;
  double networkFPS = 0;
  double lastCropMs = 0;
  double lastEncodeMs = 0;
  int bitrateKbps = 0;  // the rate control's current target
  int sentKbps = 0;     // encoded video handed to the wire
  int ceilingKbps = 0;
  LatencyMeter::Window crop;
  LatencyMeter::Window encode;
  LatencyMeter::Window captureGap;  // between captured frames while streaming
  LatencyMeter::Window sendGap;     // between encoded frames sent
  int pacedSkips = 0;
  int wireHolds = 0;
  int encodeWidth = 0;
  int encodeHeight = 0;
  int dirtySkips = 0;
  int encoderDrops = 0;
  HotPathCounter::Window viewportShed;
  HotPathCounter::Window panShed;
  HotPathCounter::Window handoffShed;
  HotPathCounter::Window encoderShed;  // the encoder's pending queue
  HotPathCounter::Window wireShed;
  bool operator==(const PipelinePerfSecond&) const = default;
};

}  // namespace tavrel

// The pipeline's second-by-second statistics and its end-of-session totals.
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

PipelinePerfSecond HostClientPipeline::takePerfSecond() {
  requireOn(main_);
  PipelinePerfSecond second;
  second.streaming = streamingActive();
  second.sentKbps = static_cast<int>(std::llround(perf_.videoBytes.bytesPerSecond() * 8.0 / 1000.0));
  second.bitrateKbps = currentBitrateKbps_;
  second.pacedSkips = static_cast<int>(gate_.takePacedSkips());
  second.wireHolds = static_cast<int>(gate_.takeWireHolds());
  second.dataSaverMode = gate_.dataSaverMode();
  relaxPacing(second.sentKbps);
  second.cropFPS = perf_.cropFPS.fps();
  second.networkFPS = perf_.networkFPS.fps();
  second.crop = perf_.cropDuration.drain();
  second.encode = perf_.encodeDuration.drain();
  second.lastCropMs = lastCropMs();
  second.lastEncodeMs = lastEncodeMs();
  second.ceilingKbps = static_cast<int>(encoder_->currentEffectiveCeilingBitrate() / 1000);
  const auto size = encoder_->currentEncodeSize();
  second.encodeWidth = size.width;
  second.encodeHeight = size.height;
  second.viewportMode = viewportMode;
  second.navigationMode = viewport_->lastNavigationMode();
  second.dirtySkips = static_cast<int>(perf_.dirtySkips.drain().count);
  second.encoderDrops = static_cast<int>(encoder_->frameDropCounter().drain().count);
  // The encoder's waiting queue is the one hand-off between the crop and the codec.
  second.handoffShed = encoder_->pendingShedCounter().drain();
  second.panShed = viewport_->recropShedCounter().drain();
  second.viewportShed = viewport_->sampleShedCounter().drain();
  second.wireShed = wireSkipCounter_.drain();
  second.captureGap = perf_.captureGap.drain();
  second.sendGap = perf_.sendGap.drain();
  PipelinePerf::accumulate(perf_.totals, second);
  checkPeriodicKeyframe();
  return second;
}

void HostClientPipeline::logSessionEnd() {
  requireOn(main_);
  std::int64_t sent = 0;
  std::int64_t asked = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    sent = sessionKeyframesEmitted_;
    asked = sessionKeyframeRequests_;
  }
  const SessionPerfTotals& t = perf_.totals;
  // Counted frame by frame, so that the line agrees with what the client received.
  const double frames = static_cast<double>(perf_.framesSent.load(std::memory_order_relaxed));
  const double kilobytes = static_cast<double>(perf_.bytesSent.load(std::memory_order_relaxed)) / 1000.0;
  TavrelLogSink::emit(
      "%@ session end %@ %.0fs · frames=%.0f (%.0f kB) · worst capGap=%.0f sendGap=%.0f ms send stalls=%d · "
      "keyframes sent=%d asked=%d · vtdrop=%d wire shed=%d",
      logPrefix, rateProfile == RateControlProfile::p2p ? "p2p" : "lan", now() - attachedAt_, frames, kilobytes,
      t.worstCaptureGapMs, t.worstSendGapMs, t.sendStalls, sent, asked, t.vtDrops, t.wireShed);
}

}  // namespace tavrel

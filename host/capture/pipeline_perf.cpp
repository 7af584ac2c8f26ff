#include "host/capture/pipeline_perf.h"

#include <algorithm>

namespace tavrel {

std::string PipelinePerf::bottleneck(const PipelinePerfSecond& second) {
  if (second.viewportShed.count > 0) return "viewport";
  if (second.panShed.count > 0) return "pan-crop";
  if (second.handoffShed.count > 0) return "encode-pump";
  if (second.vtShed.count > 0) return "encode-vt";
  if (second.vtDrops > 0) return "encode-ratecap";
  if (second.wireShed.count > 0) return "wire";
  return {};
}

void PipelinePerf::accumulate(SessionPerfTotals& totals, const PipelinePerfSecond& second) {
  totals.frames += second.networkFPS;
  totals.wireKilobytes += second.videoKbps * 0.125;
  totals.worstCaptureGapMs = std::max(totals.worstCaptureGapMs, second.captureGap.maxMs);
  totals.worstSendGapMs = std::max(totals.worstSendGapMs, second.sendGap.maxMs);
  totals.sendStalls += second.sendGap.stalls;
  totals.vtDrops += second.vtDrops;
  totals.wireShed += second.wireShed.count;
}

}  // namespace tavrel

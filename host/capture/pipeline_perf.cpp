#include "host/capture/pipeline_perf.h"

#include <algorithm>

#include "host/ports/capture_services.h"

namespace tavrel {

void PipelinePerf::accumulate(SessionPerfTotals& totals, const PipelinePerfSecond& second) {
  totals.frames += second.networkFPS;
  totals.wireKilobytes += second.sentKbps * 0.125;
  totals.worstCaptureGapMs = std::max(totals.worstCaptureGapMs, second.captureGap.maxMs);
  totals.worstSendGapMs = std::max(totals.worstSendGapMs, second.sendGap.maxMs);
  totals.sendStalls += second.sendGap.stalls;
  totals.vtDrops += second.encoderDrops;
  totals.wireShed += second.wireShed.count;
}

}  // namespace tavrel

#include "host/capture/pipeline_perf.h"

#include <algorithm>

#include "host/ports/capture_services.h"

namespace tavrel {

// The session's rule, so that the line and the session-end summary name the same stage.
std::string PipelinePerf::bottleneck(const PipelinePerfSecond& second) {
  return HostClientPipelinePort::perfBottleneck(second.viewportShed.count, second.panShed.count,
                                                       second.handoffShed.count, second.vtShed.count,
                                                       second.vtDrops, second.wireShed.count);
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

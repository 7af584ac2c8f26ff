// Small routines the client-session and capture code call many times: texts for log lines,
// the input statistics line, a capture's pending restart, and a client's display wake.

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"

namespace tavrel {

void HostSessionService::powerDisplayWake(HostClientID askedBy) {
  requireOn(*mainActor_);
  TavrelLogSink::emit("TavrelMac:power display wake asked by peer=%@", askedBy.shortID());
  power_->wakeDisplay("client asked");
}

void HostSessionService::inputStatsLine() {
  requireOn(*mainActor_);
  const InputSecondFigures s = input_->takeSecondStats();
  if (s.absolute == 0 && s.relative == 0 && s.moves == 0) return;
  TavrelLogSink::emit(
      "TavrelMac:input 1s abs=%d rel=%d move=%d rxGapMs=%.1f/%.1f stalls=%d qmax=%d waitMs=%.1f/%.1f "
      "postMs=%.2f/%.1f postGapMs=%.1f/%.1f stalls=%d posted=%d (avg/max)",
      s.absolute, s.relative, s.moves, s.arrivalGapAvgMs, s.arrivalGapMaxMs, s.arrivalGapStalls, s.queueDepthMax,
      s.queueWaitAvgMs, s.queueWaitMaxMs, s.postAvgMs, s.postMaxMs, s.postGapAvgMs, s.postGapMaxMs, s.postGapStalls,
      s.posts);
}

}  // namespace tavrel

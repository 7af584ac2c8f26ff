#include "host/session/connection_detail_lines.h"

namespace tavrel {

bool ConnectionDetailLines::admitLine() {
  const auto admission = budget_.admit(clock_.monotonicNow());
  if (admission.leftOut > 0) {
    TavrelLogSink::emit("TavrelMac: %d more lines of connections coming and going not logged", admission.leftOut);
  }
  return admission.log;
}

ConnectionDetailLines::~ConnectionDetailLines() {
  if (const int leftOut = budget_.takeLeftOut(); leftOut > 0) {
    TavrelLogSink::emit("TavrelMac: %d more lines of connections coming and going not logged", leftOut);
  }
}

}  // namespace tavrel

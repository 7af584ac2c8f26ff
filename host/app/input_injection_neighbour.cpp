#include "host/app/input_injection_neighbour.h"

namespace tavrel {

std::shared_ptr<InputInjectionNeighbour> InputInjectionNeighbour::make(
    std::shared_ptr<tavrel::InputInjectionService> service) {
  auto made = std::make_shared<InputInjectionNeighbour>(std::move(service));
  const std::weak_ptr<InputInjectionNeighbour> weak = made;
  made->service_->setOnPasteboardWritten([weak] {
    if (auto self = weak.lock(); self && self->pasteboardWrittenHook) self->pasteboardWrittenHook();
  });
  return made;
}

InputSecondFigures InputInjectionNeighbour::takeSecondStats() {
  const tavrel::InputSecondStats taken = service_->takeSecondStats();
  InputSecondFigures stats;
  stats.absolute = taken.absolute;
  stats.relative = taken.relative;
  stats.moves = taken.move;
  stats.arrivalGapAvgMs = taken.arrivalGaps.meanMs;
  stats.arrivalGapMaxMs = taken.arrivalGaps.maxMs;
  stats.arrivalGapStalls = static_cast<int>(taken.arrivalGaps.stalls);
  stats.queueWaitAvgMs = taken.queueWait.meanMs;
  stats.queueWaitMaxMs = taken.queueWait.maxMs;
  stats.posts = static_cast<int>(taken.postDuration.count);
  stats.postAvgMs = taken.postDuration.meanMs;
  stats.postMaxMs = taken.postDuration.maxMs;
  stats.postGapAvgMs = taken.postGaps.meanMs;
  stats.postGapMaxMs = taken.postGaps.maxMs;
  stats.postGapStalls = static_cast<int>(taken.postGaps.stalls);
  stats.queueDepthMax = static_cast<int>(taken.queueDepthPeak);
  return stats;
}

}  // namespace tavrel

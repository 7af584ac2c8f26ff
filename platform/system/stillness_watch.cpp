#include "platform/system/stillness_watch.h"

#include <utility>

namespace tavrel {

StillnessWatch::StillnessWatch(std::shared_ptr<WakefulCores> cores, std::optional<std::chrono::milliseconds> stillness)
    : cores_(std::move(cores)), stillness_(stillness) {}

std::shared_ptr<WakefulCores::Hold> StillnessWatch::handedOver() {
  std::lock_guard lock(mutex_);
  const bool still = pending_ == 0 && cores_ && stillness_ &&
                     (!lastEnded_ || std::chrono::steady_clock::now() - *lastEnded_ >= *stillness_);
  ++pending_;
  return still ? std::make_shared<WakefulCores::Hold>(cores_->hold()) : nullptr;
}

void StillnessWatch::finished() {
  std::lock_guard lock(mutex_);
  if (pending_ > 0) --pending_;
  lastEnded_ = std::chrono::steady_clock::now();
}

}  // namespace tavrel

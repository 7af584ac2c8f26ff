#include "core/logging/hot_path_counter.h"

#include <algorithm>

namespace tavrel {

void HotPathCounter::note(std::int64_t amount, std::int64_t depth) {
  std::lock_guard guard(lock_);
  count_ += amount;
  peak_ = std::max(peak_, depth);
}

void HotPathCounter::noteDepth(std::int64_t depth) {
  std::lock_guard guard(lock_);
  peak_ = std::max(peak_, depth);
}

HotPathCounter::Window HotPathCounter::drain() {
  std::lock_guard guard(lock_);
  const Window window{count_, peak_};
  count_ = 0;
  peak_ = 0;
  return window;
}

void HotPathCounter::reset() {
  std::lock_guard guard(lock_);
  count_ = 0;
  peak_ = 0;
}

}  // namespace tavrel

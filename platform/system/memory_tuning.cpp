#include "platform/system/memory_tuning.h"

#include <malloc.h>

namespace tavrel {

bool MemoryTuning::keepFreedBuffersForReuse() {
  // Setting either fixes both thresholds (the allocator stops adjusting them on its own).
  const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptFreeBytes)) == 1;
  const bool mapping = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(ownMappingFromBytes)) == 1;
  return trim && mapping;
}

}  // namespace tavrel

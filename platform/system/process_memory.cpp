#include "platform/system/process_memory.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace tavrel {

void ProcessMemory::returnLargeBlocksWhenFreed(std::size_t thresholdBytes) {
  // Setting the threshold at all turns its automatic raising off.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(thresholdBytes, INT_MAX)));
}

bool ProcessMemory::trimFreeMemory() { return ::malloc_trim(0) != 0; }

std::size_t ProcessMemory::separatelyMappedBytes() { return ::mallinfo2().hblkhd; }

}  // namespace tavrel

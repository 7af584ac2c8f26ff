#include "platform/system/process_memory.h"

#include <malloc.h>

namespace tavrel {

bool ProcessMemory::keepFreedBuffersForReuse() {
  // Setting either fixes both thresholds (the allocator stops adjusting them on its own).
  const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptFreeBytes)) == 1;
  const bool mapping = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(ownMappingFromBytes)) == 1;
  return trim && mapping;
}

bool ProcessMemory::keepFreedBuffers(bool serving) {
  const std::size_t kept = serving ? keptFreeBytes : idleKeptFreeBytes;
  return ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept)) == 1;
}

bool ProcessMemory::boundArenas() { return ::mallopt(M_ARENA_MAX, arenas) == 1; }

bool ProcessMemory::trimFreeMemory() { return ::malloc_trim(0) != 0; }

std::size_t ProcessMemory::separatelyMappedBytes() { return ::mallinfo2().hblkhd; }

}  // namespace tavrel

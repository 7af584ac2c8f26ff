#include "platform/system/process_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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

void ProcessMemory::warmHeap(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / warmBlockBytes + 1);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t size = std::min(left, warmBlockBytes);
    void* block = std::malloc(size);
    if (block == nullptr) break;
    // A store per page faults it in; volatile, so that no store is dropped as unread.
    auto* bytesOf = static_cast<volatile unsigned char*>(block);
    for (std::size_t at = 0; at < size; at += page) bytesOf[at] = 0;
    blocks.push_back(block);
    left -= size;
  }
  // Newest first, so that each one joins the free top of the heap as it goes.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

bool ProcessMemory::trimFreeMemory() { return ::malloc_trim(0) != 0; }

std::size_t ProcessMemory::separatelyMappedBytes() { return ::mallinfo2().hblkhd; }

}  // namespace tavrel

#include "platform/system/process_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// Backs every page of `block` with memory: in one call for the whole pages inside it, some
// sixteen times faster than a fault per page in a virtual machine; a write per page where the
// kernel lacks the call.
void populate(unsigned char* block, std::size_t size, std::size_t page) {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + size) / page * page;
  if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) return;
  // Volatile, so that no store is dropped as unread.
  auto* bytes = static_cast<volatile unsigned char*>(block);
  for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
}

}  // namespace

void ProcessMemory::warmHeap(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / warmBlockBytes + 1);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t size = std::min(left, warmBlockBytes);
    void* block = std::malloc(size);
    if (block == nullptr) break;
    populate(static_cast<unsigned char*>(block), size, page);
    blocks.push_back(block);
    left -= size;
  }
  // Newest first, so that each one joins the free top of the heap as it goes.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

bool ProcessMemory::trimFreeMemory() { return ::malloc_trim(0) != 0; }

std::size_t ProcessMemory::separatelyMappedBytes() { return ::mallinfo2().hblkhd; }

}  // namespace tavrel

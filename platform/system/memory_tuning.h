#pragma once

#include <cstddef>

namespace tavrel {

// How the process's allocator treats the large buffers of the media and file paths (100 kB
// video frames, 64 KiB file chunks and their sealed copies, allocated on one thread and
// freed on another). By default the allocator hands freed memory at the top of a thread's
// heap back to the system as soon as 128 kB lie free there, so the next frame's buffer
// faults in fresh zeroed pages: on loopback that cost more than the copying and sealing.
struct MemoryTuning {
  // Freed memory is handed back only once this much lies free at the top of a heap.
  static constexpr std::size_t keptFreeBytes = 64u * 1024 * 1024;
  // Blocks below this come from the heaps (reused), larger ones straight from the system.
  static constexpr std::size_t ownMappingFromBytes = 16u * 1024 * 1024;

  // Sets both for the whole process; call once, early in main. False when the allocator
  // refused a setting (the defaults then stay).
  static bool keepFreedBuffersForReuse();

  MemoryTuning() = delete;
};

}  // namespace tavrel

#pragma once

#include <cstddef>

namespace tavrel {

// How this process's allocator keeps and gives back memory.
//
// The media and file paths allocate 64-100 kB buffers on one thread and free them on another.
// By default the allocator hands freed memory at the top of a heap back to the system as soon
// as 128 kB lie free there, so the next frame's buffer faults in fresh zeroed pages (on
// loopback that cost more than copying and sealing). By default it also raises its mapping
// threshold each time a large mapped block is freed, after which blocks of that size come from
// the heap and stay: a peer that made the host take a few 16 MiB frames would keep that memory
// held after it left. keepFreedBuffersForReuse() fixes both thresholds.
struct ProcessMemory {
  // Freed memory is handed back only once this much lies free at the top of a heap.
  static constexpr std::size_t keptFreeBytes = 64u * 1024 * 1024;
  // Blocks below this come from the heaps (reused), larger ones are mapped on their own and
  // unmapped as soon as they are freed.
  static constexpr std::size_t ownMappingFromBytes = 16u * 1024 * 1024;

  // Sets both thresholds for the whole process; call once, early in main. False when the
  // allocator refused a setting (its defaults then stay).
  static bool keepFreedBuffersForReuse();
  // While no client is served no next frame reuses freed buffers, and a heap other than the
  // main one only shrinks as a block next to its free top is freed (trimming does not reach
  // that top): serving false hands back what lies free at a top at once, as the allocator's
  // default does; serving true keeps keptFreeBytes again. False when the allocator refused.
  static bool keepFreedBuffers(bool serving);
  // The allocator's own threshold, used while nobody is served.
  static constexpr std::size_t idleKeptFreeBytes = 128u * 1024;
  // Heaps the allocator keeps for threads that allocate at once.
  static constexpr int arenas = 4;
  // Bounds the heaps to `arenas`; call once, early in main, before threads start. By default
  // the allocator makes up to eight heaps per core, one per thread that finds the others busy,
  // and what is freed in them stays held: twelve 1080p encoders, two at a time on threads of
  // their own, left 87 MiB held after they closed, and trimming gave back 6. With four heaps
  // 26 MiB were held and trimming left 14.
  static bool boundArenas();
  // Blocks warmHeap() takes at a time: below ownMappingFromBytes, so they come from the heap.
  static constexpr std::size_t warmBlockBytes = 4u * 1024 * 1024;
  // Allocates `bytes` on the calling thread's heap, backs every page with memory and frees
  // them at the heap's top, so that the thread's next allocations of up to about that much
  // land on pages already in memory instead of faulting fresh ones in one by one (11-19 us a
  // page in a virtual machine: some 10 ms for a 1080p picture, against 0.6 ms here). Lasts
  // only while freed memory is kept (keepFreedBuffersForReuse, keepFreedBuffers(true));
  // otherwise it is handed back at once.
  static void warmHeap(std::size_t bytes);
  // Gives free heap memory of every arena back to the system; true when some went back.
  static bool trimFreeMemory();
  // Bytes held in blocks mapped on their own, as the allocator counts them (0 where it does
  // not tell, as under a sanitizer's allocator).
  static std::size_t separatelyMappedBytes();

  ProcessMemory() = delete;
};

}  // namespace tavrel

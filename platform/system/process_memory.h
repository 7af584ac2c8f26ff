#pragma once

#include <cstddef>

namespace tavrel {

// How this process's allocator gives memory back to the system.
struct ProcessMemory {
  // Blocks of `thresholdBytes` and more are mapped on their own and unmapped as soon as they
  // are freed. By default the allocator raises that threshold each time such a block is freed,
  // after which blocks of that size come from the heap and stay with the process: a peer that
  // made the host take a few large frames would keep that memory held after it left.
  static void returnLargeBlocksWhenFreed(std::size_t thresholdBytes);
  // Gives free heap memory of every arena back to the system; true when some went back.
  static bool trimFreeMemory();
  // Bytes held in blocks mapped on their own, as the allocator counts them (0 where it does
  // not tell, as under a sanitizer's allocator).
  static std::size_t separatelyMappedBytes();

  ProcessMemory() = delete;
};

}  // namespace tavrel

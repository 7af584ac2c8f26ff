#include "platform/system/process_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tavrel {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(ProcessMemory, LargeBlocksAreMappedOnTheirOwnEvenAfterOthersWereFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps no such counts";
  ProcessMemory::returnLargeBlocksWhenFreed(1024 * 1024);
  constexpr std::size_t size = 16 * 1024 * 1024;
  // The allocator's default would serve the second block from the heap, where it would stay
  // once freed; with the threshold set, each one is mapped and unmapped on its own.
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = ProcessMemory::separatelyMappedBytes();
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, round, size);
    EXPECT_GE(ProcessMemory::separatelyMappedBytes(), before + size) << "round " << round;
    std::free(block);
    EXPECT_EQ(ProcessMemory::separatelyMappedBytes(), before) << "round " << round;
  }
  ProcessMemory::trimFreeMemory();
}

}  // namespace
}  // namespace tavrel

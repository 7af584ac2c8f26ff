#include "platform/system/process_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <malloc.h>

namespace tavrel {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(ProcessMemory, LargeBlocksAreMappedOnTheirOwnEvenAfterOthersWereFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps no such counts";
  ASSERT_TRUE(ProcessMemory::keepFreedBuffersForReuse());
  constexpr std::size_t size = ProcessMemory::ownMappingFromBytes;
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

// A thread's heap keeps what is freed at its top while serving, for the next frames; once
// nobody is served it hands it back as it is freed (trimming never reaches such a top).
TEST(ProcessMemory, AnIdleHostHandsBackTheFreeTopOfAThreadsHeap) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps no such counts";
  constexpr std::size_t blocks = 320;  // 20 MiB in the frames' block size
  constexpr std::size_t blockSize = 64 * 1024;
  for (const bool serving : {true, false}) {
    ASSERT_TRUE(ProcessMemory::keepFreedBuffersForReuse());
    ASSERT_TRUE(ProcessMemory::keepFreedBuffers(serving));
    std::size_t held = 0;
    std::thread([&] {
      const std::size_t before = ::mallinfo2().arena;
      std::vector<void*> taken;
      for (std::size_t i = 0; i < blocks; ++i) {
        taken.push_back(std::malloc(blockSize));
        std::memset(taken.back(), 1, blockSize);
      }
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) std::free(*it);
      const std::size_t after = ::mallinfo2().arena;
      held = after > before ? after - before : 0;
    }).join();
    if (serving) {
      EXPECT_GE(held, blocks * blockSize / 2) << "kept for the next frames";
    } else {
      EXPECT_LT(held, 2 * ProcessMemory::idleKeptFreeBytes + blockSize) << "handed back as freed";
    }
  }
  ASSERT_TRUE(ProcessMemory::keepFreedBuffersForReuse());
  ProcessMemory::trimFreeMemory();
}

}  // namespace
}  // namespace tavrel

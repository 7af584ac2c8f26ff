#include "platform/system/process_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

namespace tavrel {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Memory that other tests of the process left free in the calling thread's heap would serve
// a test's blocks without the heap growing or faulting. It is taken in `blockSize` pieces
// until the heap has to grow, with the allocator set as an idle host has it (freed memory
// handed back); free the pieces once done.
std::vector<void*> takeFreeMemory(std::size_t blockSize) {
  EXPECT_TRUE(ProcessMemory::keepFreedBuffers(false));
  // A freed block of this size makes the allocator trim the heap's top. Written to through
  // volatile, so that the compiler keeps the pair.
  void* block = std::malloc(256 * 1024);
  static_cast<volatile unsigned char*>(block)[0] = 0;
  std::free(block);
  std::vector<void*> pieces;
  for (const std::size_t start = ::mallinfo2().arena; ::mallinfo2().arena == start && pieces.size() < 4096;) {
    pieces.push_back(std::malloc(blockSize));
  }
  return pieces;
}

void release(const std::vector<void*>& pieces) {
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) std::free(*it);
}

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
    std::size_t held = 0;
    std::thread([&] {
      // Kept memory that other tests left free would serve the blocks without the heap growing.
      const auto pieces = serving ? takeFreeMemory(blockSize) : std::vector<void*>{};
      ASSERT_TRUE(ProcessMemory::keepFreedBuffers(serving));
      const std::size_t before = ::mallinfo2().arena;
      std::vector<void*> taken;
      for (std::size_t i = 0; i < blocks; ++i) {
        taken.push_back(std::malloc(blockSize));
        std::memset(taken.back(), 1, blockSize);
      }
      release(taken);
      const std::size_t after = ::mallinfo2().arena;
      held = after > before ? after - before : 0;
      release(pieces);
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

std::int64_t threadMinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Picture-sized blocks, allocated and written on the calling thread as a decoder does; the
// minor faults that took.
std::int64_t faultsOfPictures(std::size_t count, std::size_t size) {
  const std::int64_t before = threadMinorFaults();
  std::vector<void*> taken;
  for (std::size_t i = 0; i < count; ++i) {
    taken.push_back(std::malloc(size));
    std::memset(taken.back(), 1, size);
  }
  const std::int64_t faults = threadMinorFaults() - before;
  release(taken);
  return faults;
}

// Warming a thread's heap faults its pages in ahead: the pictures that follow on that
// thread take (almost) none, where the same pictures on a heap that handed its free top back
// fault in every page.
TEST(ProcessMemory, PicturesAfterAWarmedHeapFaultInNoFreshPages) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps no such heaps";
  constexpr std::size_t pictures = 4;
  constexpr std::size_t pictureBytes = 3u * 1024 * 1024;  // a 1080p 4:2:0 picture
  const auto pages = static_cast<std::int64_t>(pictures * pictureBytes / 4096);
  ASSERT_TRUE(ProcessMemory::keepFreedBuffersForReuse());
  std::int64_t cold = 0;
  std::int64_t warmed = 0;
  std::thread([&] {
    // Handed back as freed, so that the heap's top starts cold.
    const auto pieces = takeFreeMemory(64 * 1024);
    cold = faultsOfPictures(pictures, pictureBytes);
    ASSERT_TRUE(ProcessMemory::keepFreedBuffers(true));
    ProcessMemory::warmHeap(pictures * pictureBytes + ProcessMemory::warmBlockBytes);
    warmed = faultsOfPictures(pictures, pictureBytes);
    release(pieces);
  }).join();
  EXPECT_GE(cold, pages / 2) << "the cold heap's pages fault in";
  EXPECT_LT(warmed, pages / 20) << "warmed pages are in memory";
  ASSERT_TRUE(ProcessMemory::keepFreedBuffersForReuse());
  ProcessMemory::trimFreeMemory();
}

}  // namespace
}  // namespace tavrel

#include "platform/stall/sim/sim_thread_capturer.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

TEST(SimThreadCapturer, CapturesTheScriptedThreadsButTheSkippedOneWithTextsCut) {
  SimThreadCapturer capturer;
  capturer.setThreads({{1, "main-thread", "", {0x10, 0x20}, 1, 500},
                       {2, std::string(80, 'n'), std::string(70, 'l'), {0x30}, 3, 0},
                       {3, "watcher", "", {}, 1, 0}});
  CaptureSlot slot;
  capturer.captureThreads(slot, 99, 1, 3);
  ASSERT_EQ(slot.threadCount, 2);
  EXPECT_EQ(slot.takenAt, 99u);
  EXPECT_EQ(slot.meta(0), (ThreadMeta{1, 1, 0, 500, 31, 2, true, false}));
  EXPECT_EQ(slot.frames(0)[1], 0x20u);
  EXPECT_EQ(std::string(slot.name(1)), std::string(63, 'n'));
  EXPECT_EQ(std::string(slot.label(1)), std::string(63, 'l'));
  EXPECT_EQ(capturer.captures(), 1);
}

}  // namespace
}  // namespace tavrel

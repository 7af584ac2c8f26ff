#include "core/logging/hot_path_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrel {
namespace {

TEST(HotPathCounter, DrainReturnsCountAndPeakAndStartsAQuietPeriod) {
  HotPathCounter counter;
  counter.note(3, 2);
  counter.note(1, 5);
  counter.noteDepth(4);
  EXPECT_EQ(counter.drain(), (HotPathCounter::Window{4, 5}));
  const auto second = counter.drain();
  EXPECT_EQ(second, (HotPathCounter::Window{0, 0}));
  EXPECT_TRUE(second.isQuiet());

  counter.note(2, 0);
  EXPECT_FALSE(counter.drain().isQuiet());
  counter.noteDepth(9);
  counter.reset();
  EXPECT_TRUE(counter.drain().isQuiet());
}

TEST(HotPathCounter, EveryNoteLandsInExactlyOneDrainedPeriod) {
  HotPathCounter counter;
  std::int64_t drained = 0;
  std::vector<std::thread> feeders;
  for (int t = 0; t < 4; ++t)
    feeders.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) counter.note(1, i % 7);
    });
  for (int i = 0; i < 200; ++i) drained += counter.drain().count;
  for (auto& t : feeders) t.join();
  drained += counter.drain().count;
  EXPECT_EQ(drained, 20'000);
}

}  // namespace
}  // namespace tavrel

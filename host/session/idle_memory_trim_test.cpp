#include "host/session/idle_memory_trim.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

class IdleMemoryTrimTest : public ::testing::Test {
 protected:
  void onMain(std::function<void()> task) {
    main.post(std::move(task));
    main.runUntilIdle();
  }

  ManualScheduler main;
  int trims = 0;
  int drops = 0;
  std::vector<bool> keeps;  // what keepFreed was told, in turn
  IdleMemoryTrim trim{main,
                      {.trim = [this] { ++trims; },
                       .dropPreparations = [this] { ++drops; },
                       .keepFreed = [this](bool serving) { keeps.push_back(serving); }}};
};

TEST_F(IdleMemoryTrimTest, LastClientLeavingTrimsNowThenWhileIdleThenStops) {
  onMain([&] { trim.clientLeft(0); });
  EXPECT_EQ(trims, 1) << "at once, as before";
  EXPECT_EQ(drops, 1) << "no client is left to view what was prepared";
  EXPECT_EQ(keeps, std::vector<bool>{false}) << "freed memory goes back as it is freed";
  main.advance(IdleMemoryTrim::kInterval);
  EXPECT_EQ(trims, 2);
  main.advance(IdleMemoryTrim::kIdleSpan);
  const int afterSpan = trims;
  EXPECT_EQ(afterSpan, 1 + static_cast<int>(IdleMemoryTrim::kIdleSpan / IdleMemoryTrim::kInterval));
  EXPECT_FALSE(trim.isTrimming());
  main.advance(10 * IdleMemoryTrim::kIdleSpan);
  EXPECT_EQ(trims, afterSpan) << "an idle host does no more work";
  EXPECT_EQ(main.pendingCount(), 0u);
}

TEST_F(IdleMemoryTrimTest, ClientLeavingOthersBehindTrimsOnce) {
  onMain([&] { trim.clientLeft(2); });
  main.advance(IdleMemoryTrim::kIdleSpan);
  EXPECT_EQ(trims, 1);
  EXPECT_EQ(drops, 0) << "a client still here may view";
  EXPECT_TRUE(keeps.empty());
  EXPECT_FALSE(trim.isTrimming());
}

TEST_F(IdleMemoryTrimTest, ClientArrivingStopsTheTrimsAndTheNextLeavingStartsThemAnew) {
  onMain([&] { trim.clientLeft(0); });
  main.advance(3 * IdleMemoryTrim::kInterval);
  ASSERT_EQ(trims, 4);
  onMain([&] { trim.clientArrived(); });
  main.advance(IdleMemoryTrim::kIdleSpan);
  EXPECT_EQ(trims, 4) << "a streaming host is not trimmed on a timer";
  EXPECT_EQ(keeps, (std::vector<bool>{false, true})) << "freed buffers are kept for the next frames again";

  onMain([&] { trim.clientLeft(0); });
  main.advance(IdleMemoryTrim::kIdleSpan - 1);
  EXPECT_TRUE(trim.isTrimming()) << "the idle span counts from this leaving, not the first";
  main.advance(IdleMemoryTrim::kIdleSpan);
  EXPECT_FALSE(trim.isTrimming());
}

}  // namespace
}  // namespace tavrel

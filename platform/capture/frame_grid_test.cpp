#include "platform/capture/frame_grid.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = FrameGrid::Clock;

constexpr auto kInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(16'667));

// Grabs whenever a frame is due, each wake-up coming `late` after the due time, for as long
// as the screen keeps changing; the grab times from the start.
std::vector<Clock::duration> grabTimes(int frames, Clock::duration late) {
  FrameGrid grid;
  const Clock::time_point start{1h};
  std::vector<Clock::duration> times;
  Clock::time_point now = start;
  for (int i = 0; i < frames; ++i) {
    now = std::max(now, grid.nextDue(kInterval) + late);
    grid.grabbed(now, kInterval);
    times.push_back(now - start);
  }
  return times;
}

TEST(FrameGrid, LateWakeUpsDoNotSlowTheFrameRate) {
  for (const auto late : {Clock::duration{0}, std::chrono::duration_cast<Clock::duration>(900us),
                          std::chrono::duration_cast<Clock::duration>(5ms)}) {
    SCOPED_TRACE((std::chrono::duration<double, std::milli>(late).count()));
    const auto times = grabTimes(61, late);
    // 60 intervals after the first grab, give or take the last wake-up's lateness.
    EXPECT_LE(times.back() - times.front(), 60 * kInterval + late);
    EXPECT_GE(times.back() - times.front(), 60 * kInterval);
  }
}

TEST(FrameGrid, AFrameLateByMoreThanAnIntervalStartsANewGridWithoutABurst) {
  FrameGrid grid;
  const Clock::time_point start{1h};
  grid.grabbed(start, kInterval);
  EXPECT_EQ(grid.nextDue(kInterval), start + kInterval);
  // Most of an interval late: the next slot stays on the grid, but not closer than half an
  // interval to this grab.
  const auto lateGrab = start + kInterval + kInterval * 9 / 10;
  grid.grabbed(lateGrab, kInterval);
  EXPECT_EQ(grid.nextDue(kInterval), lateGrab + kInterval / 2);
  // Three intervals late: the grid starts again from this grab.
  const auto muchLater = lateGrab + 3 * kInterval;
  grid.grabbed(muchLater, kInterval);
  EXPECT_EQ(grid.nextDue(kInterval), muchLater + kInterval);
}

TEST(FrameGrid, TheFirstFrameAndAChangeAfterAStillScreenAreDueAtOnce) {
  FrameGrid grid;
  EXPECT_LE(grid.nextDue(kInterval), Clock::now());
  const Clock::time_point start{1h};
  grid.grabbed(start, kInterval);
  const auto changedAt = start + 2s;
  EXPECT_LE(grid.nextDue(kInterval), changedAt);
  grid.grabbed(changedAt, kInterval);
  EXPECT_EQ(grid.nextDue(kInterval), changedAt + kInterval);
}

}  // namespace
}  // namespace tavrel

#include "core/protocol/file_progress_cadence.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(FileProgressCadence, DueByTimeOrWithByteCountingByBytes) {
  struct Case {
    const char* name;
    double sinceLast;
    std::uint64_t received;
    std::uint64_t lastReported;
    bool byBytes;
    bool due;
  };
  const Case cases[] = {
      {"half a second, no bytes", 0.5, 0, 0, false, true},
      {"half a second, bytes counted", 0.5, 10, 0, true, true},
      {"0.4 s and 128 KiB", 0.4, 131'072 + 1000, 1000, true, true},
      {"0.4 s and one byte short", 0.4, 131'071 + 1000, 1000, true, false},
      {"0.4 s and 128 KiB, time only", 0.4, 131'072, 0, false, false},
      {"count went back", 0.1, 10, 5000, true, true},
      {"last report in the future", -5.0, 0, 0, false, false},
  };
  const double now = 1000.0;
  for (const auto& c : cases) {
    EXPECT_EQ(FileProgressCadence::isDue(now, now - c.sinceLast, c.received, c.lastReported, c.byBytes), c.due)
        << c.name;
  }
}

}  // namespace
}  // namespace tavrel

#include "core/logging/peer_line_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

// A peer's flood of one kind of line, a thousand a second for ten seconds of virtual time,
// through the budget alone and through it as a gate: at most fifty a second are written, and
// each second after one that left some out starts with their count.
TEST(PeerLineBudgetTest, AFloodWritesFiftyASecondAndCountsTheRest) {
  ManualScheduler clock;
  struct Case {
    const char* name;
    bool asGate;
  };
  for (const Case& c : {Case{"admit", false}, Case{"gate", true}}) {
    SCOPED_TRACE(c.name);
    PeerLineBudget budget(std::string("flood ") + c.name, PeerLineBudget::linesPerSecond, clock);
    const testing::LogCapture log;
    int written = 0;
    for (int tick = 0; tick < 10'000; ++tick) {
      if (c.asGate) {
        TavrelLogSink::GateScope gate(&budget);
        TavrelLogSink::emit("TavrelMac: flood line");
      } else if (budget.admit()) {
        ++written;
      }
      clock.advance(0.001);
    }
    const int summaries = static_cast<int>(log.count("more flood " + std::string(c.name) + " lines not logged"));
    const int floodLines = c.asGate ? static_cast<int>(log.count("TavrelMac: flood line")) : written;
    EXPECT_EQ(floodLines, 10 * PeerLineBudget::linesPerSecond);
    EXPECT_EQ(summaries, 9) << "one a second, for each second before the last";
  }
}

}  // namespace
}  // namespace tavrel

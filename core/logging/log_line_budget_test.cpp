#include "core/logging/log_line_budget.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(LogLineBudget, LetsABurstThroughPerWindowAndReportsTheRestWhenTheNextOpens) {
  LogLineBudget budget(3, 1.0);
  int logged = 0;
  for (int i = 0; i < 10; ++i) {
    const auto admission = budget.admit(5.0 + i * 0.01);
    EXPECT_EQ(admission.leftOut, 0);
    logged += admission.log ? 1 : 0;
  }
  EXPECT_EQ(logged, 3);

  // Still inside the window: nothing is reported yet.
  EXPECT_FALSE(budget.admit(5.99).log);
  const auto next = budget.admit(6.0);
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.leftOut, 8);
  EXPECT_EQ(budget.takeLeftOut(), 0);

  for (int i = 0; i < 4; ++i) budget.admit(6.5);
  EXPECT_EQ(budget.takeLeftOut(), 2) << "what a source left out can be reported when it goes";
  EXPECT_EQ(budget.admit(7.5).leftOut, 0) << "a count taken is not reported again";
}

}  // namespace
}  // namespace tavrel

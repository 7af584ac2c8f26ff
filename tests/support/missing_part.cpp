#include "tests/support/missing_part.h"

#include <cstdlib>
#include <string_view>

namespace tavrel::testing {

bool runningUnderContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

::testing::TestPartResult::Type missingPartOutcome() {
  return runningUnderContinuousIntegration() ? ::testing::TestPartResult::kFatalFailure
                                             : ::testing::TestPartResult::kSkip;
}

}  // namespace tavrel::testing

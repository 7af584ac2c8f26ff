#pragma once

// A test that needs a real part this machine lacks (Xvfb, Xorg's dummy driver, PipeWire,
// mutter, a D-Bus daemon, the accessibility bus, network namespaces, a program) skips it on a
// developer's machine. Continuous integration (CI=true) installs every part, so there a missing
// part is a fault of the run and the test fails: a skip would count as a pass.
//
//   if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
//
// Only for real parts: a test that does not apply here (one core, a sanitizer's allocator, a
// CPU without AES-NI) skips with GTEST_SKIP wherever it runs.

#include <gtest/gtest.h>

namespace tavrel::testing {

// Whether this run is continuous integration (CI=true).
bool runningUnderContinuousIntegration();

// A failure under continuous integration, a skip elsewhere.
::testing::TestPartResult::Type missingPartOutcome();

}  // namespace tavrel::testing

// Ends the test (or the SetUp it is in), as a skip or under CI=true as a failure; the reason
// follows with <<.
#define TAVREL_MISSING_PART()                                                                    \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "a real part this test needs is missing",       \
                           ::tavrel::testing::missingPartOutcome())

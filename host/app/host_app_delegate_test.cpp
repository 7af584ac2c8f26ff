#include "host/app/host_app_delegate.h"

#include <gtest/gtest.h>

#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

// The delegate over a session service whose neighbours are fakes, on virtual time.
class HostAppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.make();
    bench.onMain([&] {
      // A device is paired already: the first start opens no pairing window of its own.
      bench.service->hostingHooks.hasTrustedPhones = [] { return true; };
      delegate = HostAppDelegate::make({.mainActor = &bench.scheduler,
                                        .presenter = bench.neighbours.windows,
                                        .currentSession = [this] { return bench.service; },
                                        .screenCount = [] { return 1; },
                                        .giveBackDefaultInput = [this] { journal().note("mic.giveBack"); },
                                        .drainKeyboardLanes = [this] { journal().note("lanes.drain"); }});
      delegate->applicationDidFinishLaunching();
    });
    journal().clear();
  }
  void TearDown() override {
    bench.onMain([&] { delegate.reset(); });
  }
  testing::NeighbourJournal& journal() { return *bench.neighbours.journal; }

  testing::SessionBench bench;
  std::shared_ptr<HostAppDelegate> delegate;
};

TEST_F(HostAppDelegateTest, LabelWithBothApprovalsStartsHostingAndOpensNoWindow) {
  testing::LogCapture log;
  bench.onMain([&] { delegate->labelAppeared(bench.service); });
  EXPECT_GE(journal().count("permissions.refresh"), 1u);
  EXPECT_TRUE(bench.readOnMain([&] { return delegate->hasSession(); }));
  bench.scheduler.advance(0.1);
  EXPECT_EQ(journal().count("windows.open"), 0u);
  bench.scheduler.advance(3.0);
  EXPECT_TRUE(bench.readOnMain([&] { return bench.service->isRunning.get(); }));
  // The label ran: the fallback at 2.0 s stays silent.
  EXPECT_FALSE(log.contains("menu bar label never appeared"));
}

TEST_F(HostAppDelegateTest, LabelWithAnApprovalMissingOpensAddADeviceOnceAfterAShortDelay) {
  bench.neighbours.permissions->accessibility = false;
  bench.onMain([&] { delegate->labelAppeared(bench.service); });
  EXPECT_EQ(journal().count("windows.open tavrel"), 0u);
  bench.scheduler.advance(0.05);
  EXPECT_EQ(journal().count("windows.open tavrel"), 1u);
  bench.scheduler.advance(5.0);
  EXPECT_EQ(journal().count("windows.open tavrel"), 1u);
  EXPECT_FALSE(bench.readOnMain([&] { return bench.service->isRunning.get(); }));
}

TEST_F(HostAppDelegateTest, FallbackStartsHostingAtTwoSecondsWhenTheLabelNeverAppeared) {
  testing::LogCapture log;
  bench.neighbours.permissions->accessibility = false;
  bench.scheduler.advance(1.9);
  EXPECT_FALSE(log.contains("menu bar label never appeared"));
  bench.scheduler.advance(0.2);
  EXPECT_TRUE(log.contains("TavrelMac:menu bar label never appeared (screens=1) \u2014 starting hosting from launch"));
  EXPECT_GE(journal().count("permissions.refresh"), 1u);
  // The fallback never opens the setup window.
  bench.scheduler.advance(1.0);
  EXPECT_EQ(journal().count("windows.open"), 0u);
}

TEST_F(HostAppDelegateTest, ActivationWithNothingChangedOpensNothing) {
  // Before the hand-over activation does nothing.
  bench.onMain([&] { delegate->applicationDidBecomeActive(); });
  EXPECT_EQ(journal().count("permissions.refresh"), 0u);
  bench.onMain([&] { delegate->labelAppeared(bench.service); });
  bench.scheduler.advance(11.0);
  ASSERT_TRUE(bench.readOnMain([&] { return bench.service->isRunning.get(); }));
  testing::LogCapture log;
  const auto opened = journal().count("windows.open");
  bench.onMain([&] { delegate->applicationDidBecomeActive(); });
  EXPECT_EQ(journal().count("windows.open"), opened);
  EXPECT_FALSE(log.contains("regressed"));
}

TEST_F(HostAppDelegateTest, TerminationStopsInOrderAndDoesNothingBeforeTheHandOver) {
  bench.onMain([&] { delegate->applicationWillTerminate(); });
  EXPECT_EQ(journal().count("sessionLogs.flushAndEnd"), 0u);
  EXPECT_EQ(journal().count("lanes.drain"), 0u);

  bench.onMain([&] { delegate->labelAppeared(bench.service); });
  bench.scheduler.advance(11.0);
  journal().clear();
  bench.onMain([&] { delegate->applicationWillTerminate(); });
  const auto entries = journal().entries();
  const auto at = [&](const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) - entries.begin();
  };
  ASSERT_LT(at("sessionLogs.flushAndEnd"), static_cast<long>(entries.size()));
  EXPECT_LT(at("sessionLogs.flushAndEnd"), at("mic.giveBack"));
  EXPECT_LT(at("mic.giveBack"), at("lanes.drain"));
  EXPECT_FALSE(bench.readOnMain([&] { return bench.service->isRunning.get(); }));
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;

TEST(SessionUtilities, CaptureDisplaySuffix) {
  HostCapturePort shared;
  HostCapturePort side;
  side.fixedDisplayID = 5;
  EXPECT_EQ(shared.logDisplaySuffix(), "");
  EXPECT_EQ(side.logDisplaySuffix(), " (display 5)");
}

TEST(SessionUtilities, CancellingARestartTwiceLeavesNothingPending) {
  ManualScheduler scheduler;
  bool restarted = false;
  HostCapturePort capture;
  capture.restartRetryWork = scheduler.postAfter(2.0, [&] { restarted = true; });
  capture.restartAttempt = 3;
  capture.restartOrigin = "display change";
  const TimerHandle pending = *capture.restartRetryWork;
  capture.cancelRestartRetry();
  capture.cancelRestartRetry();
  EXPECT_FALSE(capture.restartRetryWork.has_value());
  EXPECT_EQ(capture.restartAttempt, 0);
  EXPECT_EQ(capture.restartOrigin, "");
  EXPECT_FALSE(pending.isPending());
  scheduler.advance(5.0);
  EXPECT_FALSE(restarted);
}

TEST(SessionUtilities, ModeLabelOfAPipelineSecond) {
  struct Case {
    ViewportMode viewport;
    ViewportNavigationMode navigation;
    DataSaverMode saver;
    std::string label;
  };
  const std::vector<Case> cases = {
      {ViewportMode::workstation, ViewportNavigationMode::settled, DataSaverMode::standard, "desk"},
      {ViewportMode::workstation, ViewportNavigationMode::navigating, DataSaverMode::reduced, "desk-saver"},
      {ViewportMode::peep, ViewportNavigationMode::settled, DataSaverMode::standard, "peep-1x"},
      {ViewportMode::peep, ViewportNavigationMode::settled, DataSaverMode::reduced, "peep-1x-saver"},
      {ViewportMode::peep, ViewportNavigationMode::navigating, DataSaverMode::standard, "peep-1.5x"},
      {ViewportMode::peep, ViewportNavigationMode::navigating, DataSaverMode::reduced, "peep-1.5x-saver"},
  };
  for (const auto& c : cases) {
    PipelinePerfSecond second;
    second.viewportMode = c.viewport;
    second.navigationMode = c.navigation;
    second.dataSaverMode = c.saver;
    EXPECT_EQ(HostClientPipelinePort::modeLabel(second), c.label);
  }
}

TEST(SessionUtilities, MessageKindNameIsTheBareCaseName) {
  EXPECT_EQ(HostSessionService::messageKindName(msg::Ping{}), "ping");
  EXPECT_EQ(HostSessionService::messageKindName(msg::ClipboardText{"secret text"}), "clipboardText");
  EXPECT_EQ(HostSessionService::messageKindName(msg::DeskScoped::wrap(2, msg::Ping{})), "deskScoped");
}

TEST(SessionUtilities, InputStatisticsLineOnlyForASecondWithPointerEvents) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  InputSecondFigures quiet;
  quiet.arrivalGapMaxMs = 90;  // meters alone write nothing
  quiet.posts = 4;
  bench.neighbours.input->nextSecond = quiet;
  bench.onMain([&] { service.inputStatsLine(); });
  EXPECT_EQ(log.count("TavrelMac:input 1s"), 0u);

  InputSecondFigures busy;
  busy.moves = 1;
  busy.arrivalGapAvgMs = 1.25;
  busy.arrivalGapMaxMs = 3;
  busy.arrivalGapStalls = 2;
  busy.queueDepthMax = 4;
  busy.queueWaitAvgMs = 0.5;
  busy.queueWaitMaxMs = 1;
  busy.postAvgMs = 0.125;
  busy.postMaxMs = 0.5;
  busy.postGapAvgMs = 16.6;
  busy.postGapMaxMs = 33.3;
  busy.postGapStalls = 1;
  busy.posts = 60;
  bench.neighbours.input->nextSecond = busy;
  bench.onMain([&] { service.inputStatsLine(); });
  EXPECT_EQ(log.matching("TavrelMac:input 1s"),
            std::vector<std::string>{"TavrelMac:input 1s abs=0 rel=0 move=1 rxGapMs=1.2/3.0 stalls=2 qmax=4 "
                                     "waitMs=0.5/1.0 postMs=0.12/0.5 postGapMs=16.6/33.3 stalls=1 posted=60 (avg/max)"});
}

TEST(SessionUtilities, DisplayWakeAskedByAClient) {
  SessionBench bench;
  auto& service = bench.make();
  const HostClientID client{*Uuid::parse("ABCDEF12-3456-4789-8ABC-DEF012345678")};
  testing::LogCapture log;
  bench.onMain([&] { service.powerDisplayWake(client); });
  EXPECT_TRUE(log.contains("TavrelMac:power display wake asked by peer=abcdef12"));
  EXPECT_TRUE(log.contains("TavrelMac:power display wake (client asked)"));
}

}  // namespace
}  // namespace tavrel

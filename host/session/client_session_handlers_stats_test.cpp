#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {


class StatisticsLineTest : public ClientSessionHandlersTest {
 protected:
  void SetUp() override {
    ClientSessionHandlersTest::SetUp();
    bench.onMain([&] { service().startFPSDisplayTimer(); });
  }
  FakeHostClientPipeline& pipeline(HostClientID id) { return *bench.neighbours.pipelines.at(id); }
  // One tick of the 0.25 s statistics timer.
  void tick() { bench.scheduler.advance(HostSessionService::kStatisticsInterval); }
  void oneSecond() {
    for (int i = 0; i < 4; ++i) tick();
  }
  static PipelinePerfSecond busy() {
    PipelinePerfSecond s;
    s.streaming = true;
    s.cropFPS = 30;
    s.networkFPS = 30;
    return s;
  }
};

// A second with every figure set apart, so that a figure in the wrong place shows.
TEST_F(StatisticsLineTest, TheLineCarriesEveryFigureOfTheSecondInItsPlace) {
  LogCapture log;
  const HostClientID id = bench.addP2PClient();
  PipelinePerfSecond s;
  s.streaming = true;
  s.viewportMode = ViewportMode::peep;
  s.navigationMode = ViewportNavigationMode::navigating;
  s.dataSaverMode = DataSaverMode::reduced;
  s.cropFPS = 59.6;
  s.networkFPS = 58.2;
  s.crop = {60, 1.24, 3.46, 0};
  s.encode = {58, 7.06, 12.51, 0};
  s.captureGap = {60, 16.6, 51.2, 1};
  s.sendGap = {58, 17.3, 70.4, 2};
  s.encodeWidth = 1180;
  s.encodeHeight = 2556;
  s.sentKbps = 4210;
  s.bitrateKbps = 4500;
  s.ceilingKbps = 9000;
  s.pacedSkips = 3;
  s.encoderDrops = 4;
  s.viewportShed = {5, 6};
  s.panShed = {7, 8};
  s.handoffShed = {9, 10};
  s.encoderShed = {11, 12};
  s.wireShed = {13, 14};
  s.wireHolds = 15;
  s.dirtySkips = 16;
  pipeline(id).nextSecond = s;
  oneSecond();
  const auto lines = log.matching("TavrelMac:client=" + id.shortID() + " perf 1s");
  ASSERT_EQ(lines.size(), 1u);
  const double sck = service().sckCallbackFPS.get();
  const double cap = service().captureFPS.get();
  char rates[64];
  std::snprintf(rates, sizeof rates, "sck=%.0f cap=%.0f", sck, cap);
  EXPECT_EQ(lines[0], "TavrelMac:client=" + id.shortID() + " perf 1s p2p " + rates +
                          " crop=60 enc=58 cropMs=1.2/3.5 encMs=7.1/12.5 capGap=17/51/1 sendGap=17/70/2 "
                          "1180x2556 peep-1.5x-saver kbps=4210/4500/9000 paced=3 vtdrop=4 shed(n/qmax) vp=5/6 pan=7/8 "
                          "hand=9/10 vt=11/12 wire=13/14 wireHold=15 dirtySkip=16 limiter=viewport");
}

TEST_F(StatisticsLineTest, TheLiveRowsFollowAStreamThatStartsAndPausesWithinASecond) {
  const HostClientID id = bench.addP2PClient();
  const auto row = [&] {
    for (const auto& live : service().liveSessions.get()) {
      if (live.id == id) return live;
    }
    ADD_FAILURE() << "no live row";
    return HostSessionService::LiveSession{};
  };
  ASSERT_FALSE(row().isStreaming);
  // The stream starts with no other event that rebuilds the rows.
  pipeline(id).streamingActive = true;
  pipeline(id).viewerActive = true;
  oneSecond();
  EXPECT_TRUE(row().isStreaming);
  EXPECT_FALSE(row().isPaused);
  pipeline(id).viewerActive = false;
  oneSecond();
  EXPECT_TRUE(row().isPaused);
}

TEST_F(StatisticsLineTest, LinesComeOnEveryFourthTickForPipelinesThatDidSomething) {
  struct Case {
    const char* name;
    bool streaming;
    double crop;
    double network;
    int dirtySkips;
    bool line;
  };
  const Case cases[] = {
      {"streaming and cropping", true, 30, 0, 0, true},
      {"streaming and sending", true, 0.4, 0.5, 0, true},
      {"streaming, next to nothing moved", true, 0.4, 0.4, 0, false},
      {"streaming, frames left unchanged", true, 0.4, 0.4, 1, true},
      {"not streaming", false, 30, 30, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const HostClientID id = bench.addLANClient();
    PipelinePerfSecond s;
    s.streaming = c.streaming;
    s.cropFPS = c.crop;
    s.networkFPS = c.network;
    s.dirtySkips = c.dirtySkips;
    pipeline(id).nextSecond = s;
    const int taken = pipeline(id).secondsTaken;
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(log.count("TavrelMac:client=" + id.shortID() + " perf 1s lan"), 0u) << "not before the fourth tick";
    EXPECT_EQ(pipeline(id).secondsTaken, taken);
    tick();
    EXPECT_EQ(log.count("TavrelMac:client=" + id.shortID() + " perf 1s lan"), c.line ? 1u : 0u);
    // Taken with or without a line, so the next second starts afresh.
    EXPECT_EQ(pipeline(id).secondsTaken, taken + 1);
    bench.onMain([&] { service().removeClient(id); });
  }
}

TEST_F(StatisticsLineTest, WithoutClientsOnlyTheInputLineIsWritten) {
  LogCapture log;
  bench.neighbours.input->nextSecond.absolute = 2;
  oneSecond();
  EXPECT_EQ(log.count("TavrelMac:client="), 0u);
  EXPECT_EQ(log.count("TavrelMac:input 1s abs=2"), 1u);
  EXPECT_EQ(service().cropFPS.get(), 0);
  EXPECT_EQ(service().videoBitrateKbps.get(), 0);
  EXPECT_EQ(service().perfLogTick.get(), 0);
}

TEST_F(StatisticsLineTest, EachTickTakesTheLargestRatesAndTheSmallestBitRateInUse) {
  const HostClientID a = bench.addLANClient();
  const HostClientID b = bench.addLANClient();
  struct Case {
    int bitrateA;
    int bitrateB;
    int expected;
  };
  for (const Case c : {Case{0, 800, 800}, Case{1200, 800, 800}, Case{0, 0, 0}}) {
    pipeline(a).rates = {12, 30, 4.5, 9.0, c.bitrateA};
    pipeline(b).rates = {24, 20, 2.0, 11.0, c.bitrateB};
    tick();
    EXPECT_EQ(service().videoBitrateKbps.get(), c.expected);
    EXPECT_EQ(service().cropFPS.get(), 24);
    EXPECT_EQ(service().networkFPS.get(), 30);
    EXPECT_EQ(service().lastCropMs.get(), 4.5);
    EXPECT_EQ(service().lastEncodeMs.get(), 11.0);
  }
  // An unchanged sample tells the views nothing.
  int changes = 0;
  auto watch = service().cropFPS.observe([&] { ++changes; });
  tick();
  EXPECT_EQ(changes, 0);
}

TEST_F(StatisticsLineTest, ADesksLineShowsItsOwnPipelineOnItsOwnersTransport) {
  LogCapture log;
  const HostClientID owner = bench.addP2PClient();
  const HostClientID deskID{Uuid::random()};
  auto desk = std::make_shared<FakeHostClientPipeline>(deskID, bench.neighbours.journal);
  bench.onMain([&] {
    HostDesk entry;
    entry.owner = owner;
    entry.number = 2;
    entry.pipelineID = deskID;
    entry.pipeline = desk;
    bench.neighbours.capture->openDesks[deskID] = entry;
  });
  desk->nextSecond = busy();
  oneSecond();
  EXPECT_EQ(log.count("TavrelMac:client=" + deskID.shortID() + " perf 1s p2p"), 1u);
  EXPECT_EQ(log.count("TavrelMac:client=" + owner.shortID() + " perf 1s"), 0u) << "the owner did nothing";
  bench.onMain([&] { bench.neighbours.capture->openDesks.clear(); });
}

TEST(PipelinePerfBottleneck, TheEarliestStageThatShedNamesTheLimiter) {
  struct Case {
    const char* expected;
    void (*shed)(PipelinePerfSecond&);
  };
  const Case cases[] = {
      {"viewport", [](PipelinePerfSecond& s) { s.viewportShed.count = 1; s.wireShed.count = 3; }},
      {"pan-crop", [](PipelinePerfSecond& s) { s.panShed.count = 1; s.handoffShed.count = 1; }},
      {"encode-pump", [](PipelinePerfSecond& s) { s.handoffShed.count = 2; s.encoderDrops = 1; }},
      {"encode-vt", [](PipelinePerfSecond& s) { s.encoderShed.count = 1; s.encoderDrops = 1; }},
      {"encode-ratecap", [](PipelinePerfSecond& s) { s.encoderDrops = 1; s.wireShed.count = 1; }},
      {"wire", [](PipelinePerfSecond& s) { s.wireShed.count = 1; s.viewportShed.peak = 4; }},
      {"", [](PipelinePerfSecond&) {}},
  };
  for (const Case& c : cases) {
    PipelinePerfSecond s;
    c.shed(s);
    EXPECT_EQ(HostClientPipelinePort::perfBottleneck(s), c.expected);
  }
}

}  // namespace
}  // namespace tavrel::testing

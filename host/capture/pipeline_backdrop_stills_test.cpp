// Backdrop stills on their own (the still cache stand-in, virtual time), then with the dirty
// notebook on a real pipeline and the simulated encoder.
#include "host/capture/pipeline_backdrop_stills.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/capture/pipeline_test_fixture.h"
#include "host/ports/testing/fake_desktop_services.h"

namespace tavrel {
namespace {

using testing::FakeHostBackdropCache;
using testing::PipelineRig;

// The stills alone: a 1000 x 800 point display, the main executor played by the scheduler.
class PipelineBackdropStillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PipelineBackdropStills::Callbacks callbacks;
    callbacks.display = [this] { return shown; };
    callbacks.latestPicture = [this] { return latest; };
    callbacks.sendControl = [this](const TavrelMessage& message) { control.push_back(message); };
    callbacks.dataSaverMode = [this] { return saver; };
    callbacks.cropDisplaySize = [] { return Size{1000, 800}; };
    callbacks.onStillShown = [this] { ++stillsShown; };
    stills = PipelineBackdropStills::make("TavrelMac:client=stills", scheduler, scheduler.makeQueue("stills"),
                                          notebook, std::move(callbacks));
    onMain([&] { stills->bindCache(cache); });
  }

  // Runs `body` as a task of the main executor, then everything it started.
  void onMain(const std::function<void()>& body) {
    scheduler.post(body);
    scheduler.runUntilIdle();
  }
  template <class M>
  std::vector<M> sent() const {
    std::vector<M> out;
    for (const auto& message : control) {
      if (const auto* m = message.getIf<M>()) out.push_back(*m);
    }
    return out;
  }

  ManualScheduler scheduler;
  std::optional<DisplayInfo> shown = testing::pipelineDisplay(1, 1000, 800, 1);
  std::shared_ptr<const PixelBuffer> latest;
  DataSaverMode saver = DataSaverMode::standard;
  std::vector<TavrelMessage> control;
  int stillsShown = 0;
  std::shared_ptr<DirtyNotebook> notebook = std::make_shared<DirtyNotebook>("TavrelMac:client=stills");
  std::shared_ptr<FakeHostBackdropCache> cache = std::make_shared<FakeHostBackdropCache>();
  std::shared_ptr<PipelineBackdropStills> stills;
  testing::LogCapture log;
};

TEST_F(PipelineBackdropStillsTest, OneEncodeRunsAtATimeAndTheNewestPictureServesTheRest) {
  latest = PipelineRig::picture(1000, 800, 100);
  onMain([&] {
    stills->request();
    EXPECT_TRUE(stills->encodeInFlight());
    latest = PipelineRig::picture(1000, 800, 40);
    for (int i = 0; i < 3; ++i) stills->request();
    latest = PipelineRig::picture(1000, 800, 180);
    stills->request();
  });
  EXPECT_EQ(cache->encodes(), 2);
  EXPECT_EQ(log.count("backdrop still encode in flight — request coalesced"), 1u);
  const auto stillsSent = sent<msg::BackdropStill>();
  ASSERT_EQ(stillsSent.size(), 2u);
  EXPECT_EQ(stillsSent[0].imageData[1], 100);
  EXPECT_EQ(stillsSent[1].imageData[1], 180) << "the newest picture asked for";
  EXPECT_EQ(stillsSent[1].generation, 2u);
  onMain([&] { EXPECT_FALSE(stills->encodeInFlight()); });
}

TEST_F(PipelineBackdropStillsTest, ARequestWithoutAFrameWaitsForOneFromTheCaptureThread) {
  onMain([&] { stills->request(); });
  EXPECT_EQ(log.count("backdrop REQUEST deferred — no full-display frame yet, will send on first frame"), 1u);
  EXPECT_TRUE(sent<msg::BackdropStill>().empty());

  std::thread capture([&] {
    stills->offerFrame(PipelineRig::picture(1000, 800, 70));
    stills->offerFrame(PipelineRig::picture(1000, 800, 90));
  });
  capture.join();
  scheduler.runUntilIdle();
  EXPECT_EQ(log.count("backdrop REQUEST fulfilled from first frame after reconnect"), 1u);
  const auto stillsSent = sent<msg::BackdropStill>();
  ASSERT_EQ(stillsSent.size(), 1u) << "one frame serves the request";
  EXPECT_EQ(stillsSent[0].imageData[1], 70);
  EXPECT_EQ(stillsSent[0].displayWidthPoints, 1000);
  EXPECT_EQ(cache->encodes(), 1);
}

TEST_F(PipelineBackdropStillsTest, WithoutADisplayARequestIsIgnored) {
  shown.reset();
  latest = PipelineRig::picture(1000, 800);
  onMain([&] { stills->request(); });
  EXPECT_EQ(log.count("backdrop REQUEST ignored — no displayInfo"), 1u);
  EXPECT_EQ(cache->encodes(), 0);
  EXPECT_TRUE(control.empty());
}

TEST_F(PipelineBackdropStillsTest, OnlyTheAcknowledgementOfTheLastStillShowsIt) {
  latest = PipelineRig::picture(1000, 800, 100);
  onMain([&] { stills->request(); });
  latest = PipelineRig::picture(1000, 800, 120);
  onMain([&] { stills->request(); });
  ASSERT_EQ(sent<msg::BackdropStill>().size(), 2u);
  onMain([&] { stills->applied(1); });
  EXPECT_EQ(stillsShown, 0) << "an older still";
  onMain([&] { stills->applied(2); });
  EXPECT_EQ(stillsShown, 1);
  onMain([&] { stills->applied(2); });
  EXPECT_EQ(stillsShown, 1) << "a repeated acknowledgement";
  EXPECT_TRUE(notebook->gating());
}

TEST_F(PipelineBackdropStillsTest, TheStillIsMadeForTheClientsFormatAndMode) {
  latest = PipelineRig::picture(1000, 800, 100);
  onMain([&] {
    stills->applyFormats(BackdropFormats::clientSupported);
    stills->applyFormats(BackdropFormats::clientSupported);
    EXPECT_EQ(stills->format(), BackdropFormats::heic);
    stills->request();
  });
  EXPECT_EQ(log.count("backdrop format → heic"), 1u);
  // The same picture for another data-saver mode is a still of its own, not "unchanged".
  saver = DataSaverMode::reduced;
  onMain([&] { stills->request(); });
  const auto stillsSent = sent<msg::BackdropStill>();
  ASSERT_EQ(stillsSent.size(), 2u);
  EXPECT_EQ(stillsSent[0].imageData.front(), 'h');
  EXPECT_EQ(stillsSent[1].generation, 2u);
  EXPECT_TRUE(sent<msg::BackdropUnchanged>().empty());
}

TEST_F(PipelineBackdropStillsTest, AnEncodeThatOutlivesItsStillsSendsNothing) {
  latest = PipelineRig::picture(1000, 800);
  // The stills go after the encode ran on their queue and before its answer reaches main.
  onMain([&] {
    stills->request();
    scheduler.post([&] { stills.reset(); });
  });
  EXPECT_EQ(cache->encodes(), 1);
  EXPECT_TRUE(control.empty());
}

class PipelineBackdropStillsRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.make();
    rig.pipeline->bindBackdropCache(cache);
    rig.startStream();
  }

  void hold(std::uint8_t luma) {
    rig.held = HostClientPipeline::HeldFrame{PipelineRig::picture(1000, 800, luma), MediaTime::make(0, 600),
                                            MediaTime::make(10, 600)};
  }
  void request() {
    rig.pipeline->handle(msg::RequestBackdrop{});
    rig.scheduler.runUntilIdle();
  }
  void applied(std::uint32_t generation) {
    rig.pipeline->handle(msg::BackdropApplied{generation});
    rig.pump();
  }
  // A captured frame of the display (1000 x 800 points at 1 pixel per point) with its dirty
  // rectangles in pixels.
  void frame(std::optional<std::vector<Rect>> dirty, std::uint8_t luma = 100) {
    rig.pipeline->ingest({PipelineRig::picture(1000, 800, luma), MediaTime::make(tick_ += 10, 600),
                          MediaTime::make(10, 600), {}},
                         dirty);
    rig.pump();
  }
  std::vector<msg::BackdropStill> stills() const { return rig.sentControl<msg::BackdropStill>(); }
  std::vector<msg::BackdropUnchanged> unchangedAnswers() const { return rig.sentControl<msg::BackdropUnchanged>(); }

  // Sends a still of a picture of `luma` and has the client show it.
  void showStill(std::uint8_t luma = 100) {
    const std::size_t before = stills().size();
    hold(luma);
    request();
    ASSERT_EQ(stills().size(), before + 1);
    applied(stills().back().generation);
    ASSERT_TRUE(rig.pipeline->notebook().snapshot().gating);
  }

  PipelineRig rig;
  std::shared_ptr<FakeHostBackdropCache> cache = std::make_shared<FakeHostBackdropCache>();
  std::int64_t tick_ = 0;
};

TEST_F(PipelineBackdropStillsRoadTest, ARequestBeforeAnyFrameIsFulfilledFromTheFirstFrame) {
  request();
  EXPECT_TRUE(stills().empty());
  EXPECT_EQ(rig.log.count("backdrop REQUEST deferred — no full-display frame yet, will send on first frame"), 1u);

  frame(std::vector<Rect>{});
  EXPECT_EQ(rig.log.count("backdrop REQUEST fulfilled from first frame after reconnect"), 1u);
  ASSERT_EQ(stills().size(), 1u);
  const msg::BackdropStill still = stills()[0];
  EXPECT_EQ(still.generation, 1u);
  EXPECT_EQ(still.displayWidthPoints, 1000);
  EXPECT_EQ(still.displayHeightPoints, 800);
  EXPECT_EQ(still.imagePixelWidth, 1000);
  EXPECT_FALSE(still.imageData.empty());
  EXPECT_EQ(rig.log.count("backdrop sent gen=1 1000×800 px jpeg=12 KB"), 1u);
  const auto notebook = rig.pipeline->notebook().snapshot();
  EXPECT_TRUE(notebook.collecting);
  EXPECT_TRUE(notebook.awaitingAck);
  EXPECT_EQ(notebook.sentGeneration, 1u);

  frame(std::vector<Rect>{});
  EXPECT_EQ(stills().size(), 1u) << "a deferred request is served once";
}

TEST_F(PipelineBackdropStillsRoadTest, UnderFifteenPercentChangedIsAnsweredUnchangedOnceUntilAcknowledged) {
  showStill();
  frame(std::vector<Rect>{{{0, 0}, {200, 400}}});  // 10 % of the display
  request();
  ASSERT_EQ(unchangedAnswers().size(), 1u);
  EXPECT_EQ(unchangedAnswers()[0].generation, 1u);
  EXPECT_EQ(rig.log.count("backdrop REUSE gen=1 — 10% stale, still not re-sent"), 1u);
  EXPECT_EQ(cache->encodes(), 1) << "a reuse encodes nothing";

  // Before the client acknowledges the reuse the next request encodes; the display moved on.
  hold(60);
  request();
  ASSERT_EQ(stills().size(), 2u);
  EXPECT_EQ(stills()[1].generation, 2u);
  EXPECT_EQ(cache->encodes(), 2);
}

TEST_F(PipelineBackdropStillsRoadTest, FifteenPercentChangedOrAFrameWithoutInformationEncodesAgain) {
  struct Case {
    const char* name;
    std::optional<std::vector<Rect>> dirty;
  };
  for (const Case& c : {Case{"15 %", std::vector<Rect>{{{0, 0}, {300, 400}}}}, Case{"no information", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = stills().size();
    hold(static_cast<std::uint8_t>(100 + before));
    request();
    ASSERT_EQ(stills().size(), before + 1);
    applied(stills().back().generation);
    frame(c.dirty);
    hold(static_cast<std::uint8_t>(150 + before));
    request();
    EXPECT_TRUE(unchangedAnswers().empty());
    EXPECT_EQ(stills().size(), before + 2);
  }
}

TEST_F(PipelineBackdropStillsRoadTest, AnIdenticalReEncodeIsUnchangedOnlyForTheStillTheClientShows) {
  hold(100);
  request();
  request();  // never applied: the same bytes go out again under their old generation
  ASSERT_EQ(stills().size(), 2u);
  EXPECT_EQ(stills()[1].generation, 1u);
  EXPECT_TRUE(unchangedAnswers().empty());

  applied(1);
  rig.pipeline->invalidateBackdropLedger("dataSaverMode");  // no reuse by change tracking
  request();
  ASSERT_EQ(unchangedAnswers().size(), 1u);
  EXPECT_EQ(unchangedAnswers()[0].generation, 1u);
  EXPECT_EQ(rig.log.count("backdrop REUSE gen=1 — re-encode identical, still not re-sent (12 KB saved)"), 1u);
  EXPECT_EQ(stills().size(), 2u);
}

TEST_F(PipelineBackdropStillsRoadTest, AFailedEncodeAnswersNothingAndEndsTrust) {
  hold(100);
  cache->setFailing(true);
  request();
  EXPECT_TRUE(stills().empty());
  EXPECT_TRUE(unchangedAnswers().empty());
  const auto lines = rig.log.lines();
  const auto fail = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("backdrop FAIL encode still") != l.npos; });
  ASSERT_NE(fail, lines.end());
  ASSERT_NE(fail + 1, lines.end());
  EXPECT_NE((fail + 1)->find("backdrop ledger invalidated reason=encodeFailed"), std::string::npos);
  EXPECT_FALSE(rig.pipeline->backdropStills().encodeInFlight());

  cache->setFailing(false);
  request();
  EXPECT_EQ(stills().size(), 1u) << "the next request encodes";
}

TEST_F(PipelineBackdropStillsRoadTest, AFloodOfRequestsRunsOneStillEncodeAtATime) {
  hold(100);
  for (int i = 0; i < 50; ++i) rig.pipeline->handle(msg::RequestBackdrop{});
  EXPECT_TRUE(rig.pipeline->backdropStills().encodeInFlight());
  EXPECT_EQ(rig.log.count("request coalesced"), 1u);
  // A newer picture arrives while the first still is encoded: the coalesced encode takes it.
  hold(120);
  rig.pipeline->handle(msg::RequestBackdrop{});
  rig.scheduler.runUntilIdle();

  EXPECT_EQ(cache->encodes(), 2) << "the one in flight and one for everything asked meanwhile";
  EXPECT_FALSE(rig.pipeline->backdropStills().encodeInFlight());
  ASSERT_EQ(stills().size(), 2u);
  EXPECT_EQ(stills()[0].generation, 1u);
  EXPECT_EQ(stills()[1].generation, 2u);
  EXPECT_EQ(rig.pipeline->notebook().snapshot().sentGeneration, 2u);
  applied(1);
  EXPECT_FALSE(rig.pipeline->notebook().snapshot().gating) << "an ack of the older still is stale";
  applied(2);
  EXPECT_TRUE(rig.pipeline->notebook().snapshot().gating);
}

TEST_F(PipelineBackdropStillsRoadTest, AStillEncodeThatOutlivesItsPipelineSendsNothing) {
  hold(100);
  rig.pipeline->handle(msg::RequestBackdrop{});
  std::weak_ptr<HostClientPipeline> weak = rig.pipeline;
  rig.pipeline->stop();
  rig.pipeline.reset();
  rig.scheduler.runUntilIdle();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(stills().empty());
}

TEST_F(PipelineBackdropStillsRoadTest, TheAcknowledgementRefreshesThePeepAndGatesPanReCrops) {
  hold(100);
  request();
  const std::size_t framesBefore = rig.sent.size();
  applied(1);
  EXPECT_EQ(rig.sent.size(), framesBefore + 1) << "a fresh peep at once";
  // The acknowledgement also forces the next frame through the gates.
  frame(std::vector<Rect>{});
  EXPECT_EQ(rig.sent.size(), framesBefore + 2);

  // A pan across a display that did not change since the still: nothing to encode.
  const Point start = rig.pipeline->cropOrigin();
  const std::size_t framesAfterAck = rig.sent.size();
  for (int i = 1; i <= 5; ++i) {
    rig.pipeline->handle(msg::ViewportUpdate{start.x + i * 10, start.y, 0, 0, ViewportPanPhase::moved});
    rig.scheduler.advance(PipelineViewport::kPanTickInterval);
    rig.pump();
  }
  EXPECT_EQ(rig.sent.size(), framesAfterAck);
  EXPECT_GE(rig.pipeline->notebook().snapshot().panSkips, 5);
  EXPECT_GE(rig.pipeline->takePerfSecond().dirtySkips, 5) << "pan skips count as dirty skips";

  // The display changes under the peep: the next re-crop encodes and erases it.
  const Point at = rig.pipeline->cropOrigin();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800, 70), MediaTime::make(600, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{at.x + 5, at.y + 5}, {10, 10}}});
  rig.pipeline->handle(msg::ViewportUpdate{at.x + 1, at.y, 0, 0, ViewportPanPhase::moved});
  rig.scheduler.advance(PipelineViewport::kPanTickInterval);
  rig.pump();
  EXPECT_EQ(rig.sent.size(), framesAfterAck + 1);
  EXPECT_TRUE(rig.pipeline->notebook().snapshot().notebook.empty());
  EXPECT_EQ(rig.log.count("dirty notebook pan encode reason=hit"), 1u);

  rig.scheduler.advance(1);
  rig.pump();
  EXPECT_FALSE(rig.pipeline->viewport().panLinkRunning());
}

TEST_F(PipelineBackdropStillsRoadTest, ViewportModeAndDisplaySwitchClearTheNotebook) {
  showStill();
  frame(std::vector<Rect>{{{0, 0}, {50, 50}}});
  rig.pipeline->handle(msg::ViewportMode{ViewportMode::workstation});
  EXPECT_EQ(rig.log.count("dirty notebook clear reason=viewportMode gen=1 wasGating=1"), 1u);
  EXPECT_FALSE(rig.pipeline->notebook().snapshot().gating);
  EXPECT_EQ(rig.pipeline->backdropStills().reuseGeneration(), std::nullopt);

  showStill(90);
  rig.pipeline->refitAfterDisplaySwitch();
  EXPECT_EQ(rig.log.count("dirty notebook clear reason=displaySwitch gen=2 wasGating=1"), 1u);
  EXPECT_EQ(rig.pipeline->backdropStills().reuseGeneration(), std::nullopt);
}

// After a clear nothing records what changes, so an identical re-encode must start the record
// again: otherwise a later request would be answered "unchanged" whatever changed meanwhile.
TEST_F(PipelineBackdropStillsRoadTest, AReuseAfterAClearRecordsChangesFromThenOn) {
  showStill();
  rig.pipeline->clearNotebook("viewportMode");
  request();
  ASSERT_EQ(unchangedAnswers().size(), 1u) << "the same picture: identical bytes";
  applied(1);
  frame(std::vector<Rect>{{{0, 0}, {1000, 400}}});  // half the display
  hold(30);
  request();
  EXPECT_EQ(unchangedAnswers().size(), 1u);
  ASSERT_EQ(stills().size(), 2u);
  EXPECT_EQ(stills()[1].generation, 2u);
}

TEST_F(PipelineBackdropStillsRoadTest, TheClientsFormatChoosesTheStill) {
  ClientCapabilities caps;
  caps.pointsWidth = 400;
  caps.pointsHeight = 300;
  caps.backdropFormats = BackdropFormats::clientSupported;
  rig.pipeline->handle(msg::ClientCaps{caps});
  EXPECT_EQ(rig.pipeline->backdropStills().format(), BackdropFormats::heic);
  EXPECT_EQ(rig.log.count("backdrop format → heic"), 1u);
  hold(100);
  request();
  ASSERT_EQ(stills().size(), 1u);
  EXPECT_EQ(stills()[0].imageData.front(), 'h');
}

}  // namespace
}  // namespace tavrel

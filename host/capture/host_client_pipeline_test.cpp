#include "host/capture/host_client_pipeline.h"
#include "host/capture/session_pipeline_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/uuid.h"
#include "core/media/h265_encoder_test_support.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/sim/sim_encoder_backend.h"

namespace tavrel {
namespace {

// Built field by field: g++ 12 at -O1 warns falsely about withBounds' optional strings.
DisplayInfo display(std::uint32_t id, double width, double height, double scale) {
  DisplayInfo info;
  info.displayID = id;
  info.boundsWidth = width;
  info.boundsHeight = height;
  info.backingScaleFactor = scale;
  return info;
}

using testing::LogCapture;

// Holds a capture start open until the test answers it.
Task<std::expected<void, std::string>> waitForCapture(FirstAnswer<bool> gate) {
  const bool ok = co_await gate;
  if (!ok) co_return std::unexpected(std::string("capture refused"));
  co_return std::expected<void, std::string>{};
}

// A pipeline on the simulated encoder, everything in virtual time on the test's thread. The
// display is 128x72 points captured at 2 pixels per point; the client's region is 32x18
// points (64x36 pixels) at (40, 20).
class HostClientPipelineTest : public ::testing::Test {
 protected:
  static constexpr int kSourceW = 256;
  static constexpr int kSourceH = 144;

  HostClientPipelineTest() {
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    options.clock = &scheduler;
    backend = std::make_shared<SimEncoderBackend>(options);
    encoder = H265Encoder::make(backend, scheduler, scheduler);
  }
  ~HostClientPipelineTest() override {
    if (pipeline) pipeline->stop();
    scheduler.runUntilIdle();
    pipeline.reset();
    encoder.reset();
    scheduler.runUntilIdle();
  }

  void makePipeline(RateControlProfile profile = RateControlProfile::lan) {
    HostClientPipeline::Callbacks callbacks;
    callbacks.sendVideo = [this](const VideoFrameData& frame) { sent.push_back(frame); };
    callbacks.getDisplayInfo = [] { return std::optional(display(7, 128, 72, 2.0)); };
    callbacks.ensureSharedCapture = [this] { return waitForCapture(captureGate); };
    callbacks.onPipelineFailed = [this](std::string reason, std::optional<std::string>) { failures.push_back(reason); };
    callbacks.wireVideoDepth = [this] { return wireDepth; };
    callbacks.latestFrame = [this] { return held; };
    pipeline = HostClientPipeline::make(HostClientID{Uuid::random()}, profile, encoder, scheduler,
                                        scheduler, std::move(callbacks));
    pipeline->bindEncoderCallbacks();
    setRegion({40, 20}, {32, 18}, 64, 36);
  }

  void setRegion(Point origin, Size points, int pixelW, int pixelH) {
    pipeline->captureOrigin = origin;
    pipeline->captureSizePoints = points;
    pipeline->visibleSizePoints = points;
    pipeline->capturePixelWidth = pixelW;
    pipeline->capturePixelHeight = pixelH;
    pipeline->commitCropGeometry(128, 72);
  }

  void startStream() {
    pipeline->hasVideoRoute = true;
    pipeline->startStreaming();
    scheduler.runUntilIdle();
    captureGate.settle(true);
    scheduler.runUntilIdle();
    ASSERT_TRUE(pipeline->streamingActive());
  }

  // Encodes and delivers everything waiting.
  void pump() {
    scheduler.runUntilIdle();
    while (backend->deliverAll() > 0) scheduler.runUntilIdle();
  }

  static CaptureSample frame(int index, std::uint8_t luma = 100) {
    auto buffer = PixelBuffer::make(PixelFormat::nv12, kSourceW, kSourceH);
    buffer->fill(luma, 90, 150);
    return {buffer, MediaTime::make(index * 10, 600), MediaTime::make(10, 600), {}};
  }

  // Lets the frame that every start forces through the gates.
  void passForcedFrame() {
    pipeline->ingest(frame(0), std::vector<Rect>{});
    pump();
  }

  std::size_t sessionFrameCount() const { return backend->frames().size(); }

  ManualScheduler scheduler;
  // The test's thread plays the main executor the pipeline's parts are bound to.
  detail::RunScope mainScope{&scheduler};
  std::shared_ptr<SimEncoderBackend> backend;
  std::shared_ptr<H265Encoder> encoder;
  std::shared_ptr<HostClientPipeline> pipeline;
  FirstAnswer<bool> captureGate{false};
  std::vector<VideoFrameData> sent;
  std::vector<std::string> failures;
  int wireDepth = 0;
  std::optional<HostClientPipeline::HeldFrame> held;
};

// The X capture sends a frame only when the screen changes: one sent while the encoder was
// being built must not leave a still screen unseen.
TEST_F(HostClientPipelineTest, StreamOpensOnTheHeldFrameWhileTheScreenStaysStill) {
  makePipeline();
  const CaptureSample still = frame(3);
  held = HostClientPipeline::HeldFrame{still.imageBuffer, still.presentationTime, still.duration};
  startStream();
  pump();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isKeyFrame);
  EXPECT_DOUBLE_EQ(sent[0].captureOriginX, 40);
  EXPECT_DOUBLE_EQ(sent[0].captureOriginY, 20);
  EXPECT_EQ(sent[0].width, 64);
  EXPECT_GT(sent[0].presentationTime, still.presentationTime.seconds());

  // The next change still goes out.
  pipeline->ingest(frame(5), std::vector<Rect>{{{100, 50}, {2, 2}}});
  pump();
  EXPECT_EQ(sent.size(), 2u);
}

// The capture's thread hands each cut frame to the encoder: three go into the session at
// once, twelve wait there and the next one sheds the oldest waiting, whose buffer goes back.
TEST_F(HostClientPipelineTest, ThirteenthWaitingCutFrameShedsTheOldestAndReturnsItsBuffer) {
  makePipeline();
  startStream();
  const std::vector<Rect> changed{{{100, 50}, {2, 2}}};
  for (int i = 1; i <= 16; ++i) pipeline->ingest(frame(i, i == 4 ? 201 : 50), changed);
  EXPECT_EQ(sessionFrameCount(), 3u) << "without a step on any queue";
  EXPECT_EQ(pipeline->handoffDepth(), 12u);
  const auto window = pipeline->handoffShedCounter().drain();
  EXPECT_EQ(window.count, 1);
  EXPECT_EQ(window.peak, 12);
  auto returned = encoder->checkoutBuffer();
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->plane(0)[10 * returned->stride(0) + 10], 201);  // the fourth frame's picture
  encoder->recycleBuffer(std::move(returned));

  pump();
  const auto frames = backend->frames();
  ASSERT_EQ(frames.size(), 15u);
  EXPECT_EQ(frames[2].presentationTime, MediaTime::make(30, 600));
  EXPECT_EQ(frames[3].presentationTime, MediaTime::make(50, 600));
  EXPECT_EQ(frames.back().presentationTime, MediaTime::make(160, 600));
  EXPECT_EQ(sent.size(), 15u);
  EXPECT_EQ(pipeline->handoffDepth(), 0u);
}

// A resize forgets the cut frames still waiting; those in the old session are answered but
// never sent, and the stream goes on in the new size.
TEST_F(HostClientPipelineTest, CutFramesOfTheOldSizeNeverReachTheResizedStream) {
  makePipeline();
  startStream();
  const std::vector<Rect> changed{{{100, 50}, {2, 2}}};
  for (int i = 1; i <= 5; ++i) pipeline->ingest(frame(i), changed);
  ASSERT_EQ(pipeline->handoffDepth(), 2u);
  pipeline->clearHandoffs();
  EXPECT_EQ(pipeline->handoffDepth(), 0u);
  setRegion({40, 20}, {48, 24}, 96, 48);
  encoder->configureAsync(96, 48, 1.0, false, nullptr);
  scheduler.runUntilIdle();
  pipeline->ingest(frame(6), changed);
  pump();
  const auto frames = backend->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].width, 96);
  EXPECT_EQ(frames[3].session, 1u);
  ASSERT_EQ(sent.size(), 1u) << "the old session's answers came after the resize";
  EXPECT_EQ(sent[0].width, 96);
  EXPECT_EQ(sent[0].presentationTime, MediaTime::make(60, 600).seconds());
}
TEST_F(HostClientPipelineTest, WholeDisplayAtPoolSizeIsEncodedWithoutACopy) {
  makePipeline();
  setRegion({0, 0}, {128, 72}, kSourceW, kSourceH);
  startStream();
  pipeline->ingest(frame(1), std::nullopt);
  EXPECT_EQ(pipeline->handoffDepth(), 0u);  // went to the encoder on the capture thread
  pump();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].width, kSourceW);
  EXPECT_TRUE(sent[0].isKeyFrame);
}

TEST_F(HostClientPipelineTest, PeerToPeerWireHoldsFramesButNeverAForcedOne) {
  makePipeline(RateControlProfile::p2p);
  startStream();
  wireDepth = 5;
  pipeline->ingest(frame(1), std::vector<Rect>{{{100, 50}, {2, 2}}});  // forced by the start
  pipeline->ingest(frame(2), std::vector<Rect>{{{100, 50}, {2, 2}}});
  wireDepth = 4;
  pipeline->ingest(frame(3), std::vector<Rect>{{{100, 50}, {2, 2}}});
  pump();
  EXPECT_EQ(sessionFrameCount(), 2u);
  EXPECT_EQ(pipeline->counters().wireHolds, 1);
}

TEST_F(HostClientPipelineTest, FirstKeyFrameAfterAStartWritesTheFirstPictureLineOnce) {
  makePipeline();
  LogCapture logs;
  startStream();
  passForcedFrame();
  pipeline->forceNextEncode();
  pipeline->ingest(frame(1), std::vector<Rect>{});
  pump();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].isKeyFrame);
  EXPECT_EQ(logs.lines(pipeline->logPrefix + ":first picture").size(), 1u);
  EXPECT_EQ(pipeline->counters().keyFrames, 2);
}

TEST_F(HostClientPipelineTest, StartAbandonedWhileTheCaptureStartsKeepsOrStopsTheEncoder) {
  struct Case {
    const char* name;
    bool clearRoute;
    const char* reason;
  };
  const Case cases[] = {{"viewer left", false, "viewer went inactive"}, {"route cleared", true, "route cleared"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captureGate = FirstAnswer<bool>(false);
    makePipeline();
    LogCapture logs;
    pipeline->hasVideoRoute = true;
    pipeline->startStreaming();
    pipeline->startStreaming();
    scheduler.runUntilIdle();
    EXPECT_EQ(logs.lines(pipeline->logPrefix + ":stream start skipped — one is already in flight").size(), 1u);
    if (c.clearRoute) {
      pipeline->hasVideoRoute = false;
    } else {
      pipeline->viewerActive = false;
    }
    captureGate.settle(true);
    scheduler.runUntilIdle();
    EXPECT_FALSE(pipeline->streamingActive());
    EXPECT_FALSE(pipeline->streamingStartInFlight);
    EXPECT_EQ(logs.lines(pipeline->logPrefix + ":stream start abandoned — " + c.reason).size(), 1u);
    EXPECT_EQ(backend->liveSessions(), c.clearRoute ? 0u : 1u);
    pipeline->stop();
    scheduler.runUntilIdle();
    pipeline.reset();
  }
}

TEST_F(HostClientPipelineTest, FailedCaptureStartReportsAndClearsTheRoute) {
  makePipeline();
  pipeline->hasVideoRoute = true;
  pipeline->startStreaming();
  scheduler.runUntilIdle();
  captureGate.settle(false);
  scheduler.runUntilIdle();
  EXPECT_FALSE(pipeline->streamingActive());
  EXPECT_FALSE(pipeline->hasVideoRoute);
  EXPECT_EQ(failures, std::vector<std::string>{"capture refused"});
}

TEST_F(HostClientPipelineTest, PausedEncoderIsReleasedOnlyAfterTheKeepAlive) {
  makePipeline();
  startStream();
  LogCapture logs;
  const std::string released = pipeline->logPrefix + ":encoder session released — paused past the keep-alive";

  ASSERT_EQ(backend->sessions().size(), 1u);
  pipeline->setViewerActive(false);
  scheduler.advance(3.0);
  captureGate = FirstAnswer<bool>(false);
  captureGate.settle(true);
  pipeline->setViewerActive(true);
  scheduler.runUntilIdle();
  ASSERT_TRUE(pipeline->streamingActive());
  scheduler.advance(10.0);
  EXPECT_TRUE(logs.lines(released).empty());
  EXPECT_EQ(backend->sessions().size(), 1u);  // the paused session was reused

  pipeline->setViewerActive(false);
  scheduler.advance(4.9);
  EXPECT_TRUE(logs.lines(released).empty());
  scheduler.advance(1.1);
  EXPECT_EQ(logs.lines(released).size(), 1u);
  EXPECT_EQ(backend->liveSessions(), 0u);
}

TEST_F(HostClientPipelineTest, LanAsksNearAKeyFrameAreCoalescedIntoOne) {
  makePipeline();
  startStream();
  passForcedFrame();  // the start's key frame, at t = 0
  ASSERT_EQ(sent.size(), 1u);
  LogCapture logs;
  const std::string prefix = pipeline->logPrefix + ":keyframe COALESCED";

  scheduler.advance(0.1);
  pipeline->requestKeyframe(std::nullopt);
  scheduler.advance(0.05);
  pipeline->requestKeyframe(std::nullopt);
  auto coalesced = logs.lines(prefix + " — ");
  ASSERT_EQ(coalesced.size(), 2u);
  EXPECT_NE(coalesced[0].find("one sent 100ms ago is still on the wire, honouring in 150ms"), std::string::npos);
  // Nothing changed on screen: a frame is left until the timer forces one.
  pipeline->ingest(frame(1), std::vector<Rect>{{{0, 0}, {2, 2}}});
  pump();
  EXPECT_EQ(sent.size(), 1u);

  scheduler.advance(0.099);
  EXPECT_TRUE(logs.lines(prefix + " ask honoured now").empty());
  scheduler.advance(0.002);
  EXPECT_EQ(logs.lines(prefix + " ask honoured now").size(), 1u);
  pipeline->ingest(frame(2), std::vector<Rect>{{{0, 0}, {2, 2}}});
  pump();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].isKeyFrame);
  EXPECT_EQ(logs.lines(pipeline->logPrefix + ":keyframe ANSWERED").size(), 1u);

  // Later than 250 ms after a key frame, or naming the newest one, an ask is answered at once.
  scheduler.advance(0.4);
  pipeline->requestKeyframe(std::nullopt);
  scheduler.advance(0.01);
  pipeline->requestKeyframe(sent[1].presentationTime);
  EXPECT_EQ(logs.lines(prefix + " — ").size(), 2u);
}

// A still screen brings no captured frame: an ask is answered from the held picture a moment
// later, unless a captured frame carried the key frame first.
TEST_F(HostClientPipelineTest, StillScreenAnswersAKeyFrameAskFromTheHeldPicture) {
  makePipeline();
  startStream();
  passForcedFrame();
  ASSERT_EQ(sent.size(), 1u);
  held = HostClientPipeline::HeldFrame{frame(0).imageBuffer, MediaTime::make(0, 600), MediaTime::make(10, 600)};
  for (const bool screenMoves : {false, true}) {
    SCOPED_TRACE(screenMoves ? "a captured frame comes" : "still");
    const std::size_t before = sent.size();
    scheduler.advance(1.0);
    pipeline->requestKeyframe(std::nullopt);
    if (screenMoves) {
      pipeline->ingest(frame(static_cast<int>(before)), std::vector<Rect>{{{0, 0}, {2, 2}}});
      pump();
    }
    scheduler.advance(HostClientPipeline::kStillAnswerDelay - 0.001);
    pump();
    EXPECT_EQ(sent.size(), before + (screenMoves ? 1 : 0));
    scheduler.advance(0.002);
    pump();
    ASSERT_EQ(sent.size(), before + 1) << "one frame carries the answer";
    EXPECT_TRUE(sent.back().isKeyFrame);
  }
}

TEST_F(HostClientPipelineTest, PeerToPeerAskIsHeldUntilTheKeyFramesFateIsKnown) {
  makePipeline(RateControlProfile::p2p);
  startStream();
  passForcedFrame();
  const double pts = sent.at(0).presentationTime;
  LogCapture logs;
  scheduler.advance(3.0);
  pipeline->requestKeyframe(pts - 1);
  EXPECT_EQ(logs.lines(pipeline->logPrefix + ":keyframe HELD — the one sent 3000ms ago").size(), 1u);
  pipeline->resolveHeldKeyframeAsk(false, pts);
  EXPECT_EQ(logs.lines(pipeline->logPrefix + ":keyframe HELD ask answered — the keyframe on its way was lost").size(),
            1u);
  pipeline->ingest(frame(1), std::vector<Rect>{{{0, 0}, {2, 2}}});  // forced by the answer
  pump();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].isKeyFrame);

  // Neither reported nor superseded: answered 15 s after that key frame.
  scheduler.advance(1.0);
  pipeline->requestKeyframe(std::nullopt);
  scheduler.advance(13.9);
  EXPECT_TRUE(logs.lines(pipeline->logPrefix + ":keyframe HELD ask answered — still unacknowledged").empty());
  scheduler.advance(0.2);
  const auto answered = logs.lines(pipeline->logPrefix + ":keyframe HELD ask answered — still unacknowledged");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find("after 15000ms"), std::string::npos);
}

TEST_F(HostClientPipelineTest, AtMostThreeEncoderRebuildsFitInThirtySeconds) {
  struct Case {
    const char* name;
    double fourthAt;
    bool rebuilds;
  };
  const Case cases[] = {{"fourth at 20 s gives up", 20.0, false}, {"fourth at 31 s rebuilds", 31.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captureGate = FirstAnswer<bool>(false);
    failures.clear();
    makePipeline();
    startStream();
    LogCapture logs;
    const std::size_t sessionsBefore = backend->sessions().size();
    double at = 0;
    for (double errorAt : {0.0, 5.0, 10.0, c.fourthAt}) {
      scheduler.advance(errorAt - at);
      at = errorAt;
      pipeline->handleEncoderError("session lost");
      scheduler.runUntilIdle();
    }
    const auto rebuilt = logs.lines(pipeline->logPrefix + ":encoder error — rebuilding the session");
    ASSERT_EQ(rebuilt.size(), c.rebuilds ? 4u : 3u);
    EXPECT_NE(rebuilt[2].find("(3 of 3 in 30s)"), std::string::npos);
    if (c.rebuilds) {
      EXPECT_NE(rebuilt[3].find("(3 of 3 in 30s)"), std::string::npos);
    }
    EXPECT_EQ(backend->sessions().size() - sessionsBefore, rebuilt.size());
    EXPECT_EQ(failures, c.rebuilds ? std::vector<std::string>{}
                                   : std::vector<std::string>{"Encoder failed repeatedly: session lost"});
    EXPECT_TRUE(pipeline->streamingActive());
    pipeline->stop();
    scheduler.runUntilIdle();
    pipeline.reset();
  }
}

TEST_F(HostClientPipelineTest, PolicyCeilingIsTheSmallestOfDataSaverAndRelay) {
  makePipeline(RateControlProfile::p2p);
  startStream();
  LinkStats relayed;
  relayed.isRelay = true;
  relayed.windowSeconds = 1;
  pipeline->applyLinkReport(relayed);
  EXPECT_EQ(pipeline->policyCeilingBps(), 6'000'000);
  pipeline->setDataSaverMode(DataSaverMode::reduced);
  EXPECT_EQ(pipeline->policyCeilingBps(), 2'000'000);
  EXPECT_LE(pipeline->currentBitrateKbps(), 2000);
  pipeline->setDataSaverMode(DataSaverMode::standard);
  EXPECT_EQ(pipeline->policyCeilingBps(), 6'000'000);
  LinkStats direct;
  direct.windowSeconds = 1;
  pipeline->applyLinkReport(direct);
  EXPECT_EQ(pipeline->policyCeilingBps(), std::nullopt);
}

// A display made for the client (Fill the Screen) gets its encoder ready while it is made, at
// the size and frame rate the stream will encode it: in data saver, scaled to its pixel budget.
TEST_F(HostClientPipelineTest, ADisplayBeingMadeGetsItsEncoderReadyAtTheSizeItWillEncode) {
  makePipeline();
  startStream();
  pipeline->prepareForDisplay(1180, 2556);
  pipeline->setDataSaverMode(DataSaverMode::reduced);
  pipeline->prepareForDisplay(1180, 2556);
  pipeline->prepareForDisplay(1000, 1000);  // within the budget
  constexpr auto kSoon = PreparationUrgency::imminent;
  EXPECT_EQ(backend->preparedAhead(),
            (std::vector<SimEncoderBackend::PreparedRecord>{
                {{1180, 2556, true}, 60, kSoon}, {{1074, 2326, true}, 15, kSoon}, {{1000, 1000, true}, 15, kSoon}}));
}

TEST_F(HostClientPipelineTest, ReceiverReportsMoveOnlyALanPipelinesRate) {
  for (RateControlProfile profile : {RateControlProfile::lan, RateControlProfile::p2p}) {
    SCOPED_TRACE(profile == RateControlProfile::lan ? "lan" : "p2p");
    captureGate = FirstAnswer<bool>(false);
    makePipeline(profile);
    startStream();
    const int opening = pipeline->currentBitrateKbps();
    ASSERT_GT(opening, 0);
    pipeline->applyReceiverReport(50, 50, 500);  // heavy loss backs off
    EXPECT_EQ(pipeline->currentBitrateKbps() < opening, profile == RateControlProfile::lan);
    pipeline->stop();
    scheduler.runUntilIdle();
    pipeline.reset();
  }
}

TEST_F(HostClientPipelineTest, SessionAdapterFeedsFanOutFramesAndReportsEachSecond) {
  makePipeline();
  SessionPipelineAdapter adapter(pipeline, scheduler);
  startStream();
  for (int i = 0; i < 3; ++i) {
    const CaptureSample sample = frame(i);
    adapter.ingest({sample.imageBuffer, sample.presentationTime}, std::vector<Rect>{{{100, 50}, {2, 2}}});
    scheduler.advance(0.25);
    pump();
  }
  adapter.addSkippedFrames(2);
  scheduler.advance(0.25);
  const auto second = adapter.takePerfSecond();
  EXPECT_TRUE(adapter.snapshot().streamingActive);
  EXPECT_EQ(adapter.snapshot().capturePixelWidth, 64);
  // Rates are sliding one-second windows over 0.95 s of whole buckets: at 1 s the crop of 0 s
  // has left; the three encodes came at 0.25, 0.5 and 0.75 s.
  EXPECT_NEAR(second.cropFPS, 2 / 0.95, 1e-9);
  EXPECT_NEAR(second.networkFPS, 3 / 0.95, 1e-9);
  EXPECT_EQ(second.bitrateKbps, pipeline->currentBitrateKbps());
  EXPECT_GT(second.bitrateKbps, 0);
  EXPECT_EQ(second.wireShed.count, 2);
  EXPECT_EQ(pipeline->wireSkipCounter().drain().count, 0) << "the second drained it";
  ASSERT_EQ(sent.size(), 3u);
  // Each picture keeps the time the capture gave it (i/60 s), not the time it reached the
  // adapter, a quarter of a second apart on this clock.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_NEAR(sent[i].presentationTime, static_cast<double>(i) * 10 / 600, 1e-6) << "picture " << i;
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(HostClientPipelineRateTest, ReceiverReportsBecomeLinkStatsWithoutOverflow) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::uint32_t received, lost, windowMillis;
    std::optional<double> loss;
    double window;
  };
  const Case cases[] = {
      {"ordinary", 90, 10, 500, 0.10, 0.5},
      {"empty", 0, 0, 500, std::nullopt, 0},
      {"sum past 32 bits", kMax, kMax, 1000, 0.5, 1.0},
      {"only lost, at the limit", 0, kMax, 1000, 1.0, 1.0},
      {"one lost against the limit", kMax, 1, 1000, 1.0 / (double(kMax) + 1.0), 1.0},
      {"no window", 10, 0, 0, 0.0, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stats = HostClientPipeline::receiverReportStats(c.received, c.lost, c.windowMillis);
    ASSERT_EQ(stats.has_value(), c.loss.has_value());
    if (!stats) continue;
    EXPECT_DOUBLE_EQ(stats->lossFraction, *c.loss);
    EXPECT_GE(stats->lossFraction, 0.0);
    EXPECT_LE(stats->lossFraction, 1.0);
    EXPECT_DOUBLE_EQ(stats->windowSeconds, c.window);
    EXPECT_FALSE(stats->rttMs || stats->capacityBps || stats->isRelay);
  }
}

}  // namespace
}  // namespace tavrel

// The decoder on the simulated backend in virtual time: admission, slots and saturation,
// key-frame waits and their requests, failures, reset and the background calls.

#include "core/media/h265_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "base/thread_pool.h"
#include "core/media/h265_decoder_test_support.h"

namespace tavrel {
namespace {

using testing::DecoderRig;
using testing::LogCapture;

// A frame the simulated session understands: one slice NAL unit carrying its number.
VideoFrameData simFrame(int index, bool key, std::optional<double> pts = std::nullopt,
                        std::vector<Bytes> parameterSets = testing::simParameterSets()) {
  VideoFrameData frame;
  const std::uint8_t type = key ? hevc::kIdrWRadl : hevc::kTrailR;
  Bytes nal{static_cast<std::uint8_t>(type << 1), 1};
  const auto number = static_cast<std::uint64_t>(index);
  for (int shift = 56; shift >= 0; shift -= 8) nal.push_back(static_cast<std::uint8_t>(number >> shift));
  Bytes sample;
  hevc::appendLengthPrefixed(sample, nal);
  frame.bufferData = ByteBuffer(std::move(sample));
  frame.presentationTime = pts.value_or(index / 60.0);
  frame.decodeTime = frame.presentationTime;
  frame.duration = 1 / 60.0;
  frame.width = 64;
  frame.height = 36;
  frame.isKeyFrame = key;
  if (key) frame.parameterSets = std::move(parameterSets);
  return frame;
}

VideoFrameData withSample(VideoFrameData frame, Bytes sample) {
  frame.bufferData = ByteBuffer(std::move(sample));
  return frame;
}

class H265DecoderTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler;
  std::shared_ptr<SimDecoderBackend> sim = testing::manualSimDecoder();
  DecoderRig rig{scheduler, sim};
  H265Decoder& decoder = *rig.decoder;
  testing::DecoderOutputs& outputs = rig.outputs;

  void pump() { rig.pumpSim(*sim); }
};

TEST_F(H265DecoderTest, ANonKeyFirstFrameBlocksAndAsksForAKeyFrame) {
  LogCapture log;
  decoder.decode(simFrame(0, false));
  scheduler.runUntilIdle();
  EXPECT_EQ(outputs.needKeyframe(), 1);
  EXPECT_TRUE(decoder.isAwaitingKeyframe());
  EXPECT_EQ(decoder.keyframeWaitAge(), std::optional<double>(0.0));
  EXPECT_EQ(log.lines("Tavrel:decod"),
            (std::vector<std::string>{"Tavrel:decoder blocked isConfigured=0 waitingForKeyframe=0 keyframe=0"}));
  EXPECT_TRUE(sim->sessions().empty());

  // Later non-key frames are dropped at once; a request at most every 0.5 s.
  scheduler.advance(0.2);
  decoder.decode(simFrame(1, false));
  EXPECT_EQ(outputs.dropped(), 1);
  EXPECT_EQ(outputs.needKeyframe(), 1);
  scheduler.advance(0.4);
  decoder.decode(simFrame(2, false));
  EXPECT_EQ(outputs.dropped(), 2);
  EXPECT_EQ(outputs.needKeyframe(), 2);
  EXPECT_NEAR(*decoder.keyframeWaitAge(), 0.6, 1e-9);

  decoder.decode(simFrame(3, true));
  decoder.decode(simFrame(4, false));
  pump();
  EXPECT_FALSE(decoder.isAwaitingKeyframe());
  EXPECT_EQ(decoder.keyframeWaitAge(), std::nullopt);
  EXPECT_EQ(decoder.keyframeWaitEndedAt(), scheduler.now());
  EXPECT_EQ(decoder.newestKeyframeReceived(), 3 / 60.0);
  EXPECT_EQ(outputs.decodedNumbers(), (std::vector<int>{3, 4}));
  EXPECT_EQ(log.lines("Tavrel:decod"),
            (std::vector<std::string>{
                "Tavrel:decoder blocked isConfigured=0 waitingForKeyframe=0 keyframe=0",
                "Tavrel:decoder configured 64x36 parameterSets=3",
                "Tavrel:decoder keyframe wait ENDED after 600ms armed=blocked dropped=2 asks=1 behind=1"}));
  EXPECT_TRUE(outputs.errors().empty());

  // The second with trouble in it gets its line; a clean second gets none.
  scheduler.advance(0.5);
  EXPECT_EQ(log.lines("Tavrel:decode 1s"),
            (std::vector<std::string>{
                "Tavrel:decode 1s submitted=3 completed=2 vtFail=0 prepFail=0 blocked=1 satDrop=0 keyframeWaitDrop=2 "
                "kfRerequest=1 waitingForKeyframe=0 waitMs=0 waitArmed=-"}));
  decoder.decode(simFrame(5, false));
  pump();
  scheduler.advance(1.0);
  EXPECT_EQ(log.lines("Tavrel:decode 1s").size(), 1u);
  EXPECT_EQ(outputs.decodedNumbers().back(), 5);
}

TEST_F(H265DecoderTest, PokingAsksAgainAtMostTwiceASecond) {
  decoder.pokeKeyframeWaitIfStalled();  // not waiting
  EXPECT_EQ(outputs.needKeyframe(), 0);
  decoder.decode(simFrame(0, false));
  scheduler.runUntilIdle();
  EXPECT_EQ(outputs.needKeyframe(), 1);
  decoder.pokeKeyframeWaitIfStalled();
  EXPECT_EQ(outputs.needKeyframe(), 1);
  scheduler.advance(0.5);
  decoder.pokeKeyframeWaitIfStalled();
  decoder.pokeKeyframeWaitIfStalled();
  EXPECT_EQ(outputs.needKeyframe(), 2);
  scheduler.advance(0.25);
  decoder.decode(simFrame(1, false));  // dropped: the poke counts for the rate limit too
  EXPECT_EQ(outputs.needKeyframe(), 2);
  scheduler.advance(0.25);
  decoder.pokeKeyframeWaitIfStalled();
  EXPECT_EQ(outputs.needKeyframe(), 3);
}

TEST_F(H265DecoderTest, TheSessionIsBuiltFromParameterSetsAndRebuiltOnlyWhenTheyChange) {
  LogCapture log;
  auto changed = testing::simParameterSets();
  changed[2].push_back(7);  // another PPS
  auto four = testing::simParameterSets();
  four.push_back(Bytes{0x4e, 0x01, 5});  // a fourth unit (SEI) is not part of the description

  decoder.decode(simFrame(0, true, std::nullopt, {}));  // a key frame without parameter sets: blocked
  pump();
  decoder.decode(simFrame(1, true));
  decoder.decode(simFrame(2, true));  // equal sets reuse the session
  pump();
  EXPECT_EQ(sim->sessions().size(), 1u);
  decoder.decode(simFrame(3, true, std::nullopt, changed));
  pump();
  decoder.decode(simFrame(4, true, std::nullopt, four));
  decoder.decode(simFrame(5, false));
  pump();

  const auto sessions = sim->sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_TRUE(sessions[0].invalidated);
  EXPECT_EQ(sessions[1].format.parameterSets, changed);
  EXPECT_EQ(sessions[2].format.parameterSets, testing::simParameterSets());
  EXPECT_EQ(sessions[2].options.outputFormat, PixelFormat::nv12);
  EXPECT_EQ(outputs.decodedNumbers(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(log.lines("Tavrel:decoder"),
            (std::vector<std::string>{
                "Tavrel:decoder blocked isConfigured=0 waitingForKeyframe=0 keyframe=1",
                "Tavrel:decoder configured 64x36 parameterSets=3",
                "Tavrel:decoder keyframe wait ENDED after 0ms armed=blocked dropped=0 asks=0 behind=0",
                "Tavrel:decoder reconfigured 64x36 parameterSets=3",
                "Tavrel:decoder reconfigured 64x36 parameterSets=4"}));
}

TEST(H265DecoderSaturation, ABacklogOfThirtyThreeIsCutToItsKeyFrames) {
  struct Case {
    const char* name;
    std::int64_t burst;          // announced after the 8 in flight
    int queued;                  // frames decoded after the 8 in flight
    std::optional<int> keyAt;    // one of them is a key frame
    int dropped;                 // when saturated
    int needKeyframe;
  };
  const Case cases[] = {
      {"32 wait", 0, 32, std::nullopt, 0, 0},
      {"the 33rd saturates", 0, 33, std::nullopt, 33, 1},
      {"a queued key frame is kept", 0, 33, 20, 32, 0},
      {"a burst waits on top", 40, 72, std::nullopt, 0, 0},
      {"and then saturates", 40, 73, std::nullopt, 73, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScheduler scheduler;
    auto sim = testing::manualSimDecoder();
    DecoderRig rig(scheduler, sim);
    rig.decoder->decode(simFrame(0, true));
    for (int i = 1; i < 8; ++i) rig.decoder->decode(simFrame(i, false));
    scheduler.runUntilIdle();
    ASSERT_EQ(sim->frames().size(), 8u);  // in the session, not answered yet
    if (c.burst > 0) rig.decoder->expectBurst(c.burst);
    for (int i = 0; i < c.queued; ++i) rig.decoder->decode(simFrame(8 + i, c.keyAt == i));
    EXPECT_EQ(rig.outputs.dropped(), c.dropped);
    EXPECT_EQ(rig.outputs.needKeyframe(), c.needKeyframe);
    EXPECT_EQ(rig.decoder->isAwaitingKeyframe(), c.dropped > 0);
    EXPECT_EQ(rig.outputs.submitted(), 8);

    rig.pumpSim(*sim);
    const std::size_t survivors = c.dropped > 0 ? (c.keyAt ? 1u : 0u) : static_cast<std::size_t>(c.queued);
    EXPECT_EQ(rig.outputs.decodedNumbers().size(), 8 + survivors);
    EXPECT_EQ(rig.outputs.submitted(), static_cast<int>(8 + survivors));
    EXPECT_EQ(rig.decoder->framesInFlight(), 0);
  }
}

TEST(H265DecoderFailures, OnlyAFailureNewerThanTheLastDecodedKeyFrameAsksForOne) {
  struct Case {
    double pts;
    bool stale;
  };
  for (const Case& c : {Case{10.0, true}, Case{12.0, true}, Case{13.0, false}}) {
    SCOPED_TRACE(c.pts);
    ManualScheduler scheduler;
    auto sim = testing::manualSimDecoder();
    DecoderRig rig(scheduler, sim);
    LogCapture log;
    rig.decoder->decode(simFrame(0, true, 12.0));
    rig.pumpSim(*sim);
    sim->failDecodes(VideoStatus::decodeFailed, 1);
    rig.decoder->decode(simFrame(1, false, c.pts));
    rig.pumpSim(*sim);
    EXPECT_EQ(rig.outputs.errors(), (std::vector<H265DecoderError>{H265DecoderError::decodingFailed(-13005)}));
    EXPECT_EQ(rig.outputs.needKeyframe(), c.stale ? 0 : 1);
    EXPECT_EQ(rig.decoder->isAwaitingKeyframe(), !c.stale);
    const auto lines = log.lines("Tavrel:decoder VT fail");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("Tavrel:decoder VT fail status=-13005 keyframe=0 stale=") + (c.stale ? "1" : "0") +
                            " pts=" + (c.pts == 10.0 ? "10.000" : c.pts == 12.0 ? "12.000" : "13.000") +
                            " lastKf=12.000");
  }
}

TEST(H265DecoderFailures, PreparationFailuresAreReportedAndTheNextKeyFrameRecovers) {
  struct Case {
    const char* name;
    std::function<void(SimDecoderBackend&)> inject;
    bool configureFirst;
    VideoFrameData frame;
    H265DecoderError expected;
  };
  const VideoFrameData delta = simFrame(1, false);
  const Case cases[] = {
      {"format description", [](SimDecoderBackend& b) { b.failFormatDescription(VideoStatus::badData); }, false,
       simFrame(1, true), H265DecoderError::formatDescriptionCreationFailed(-13006)},
      {"session creation", [](SimDecoderBackend& b) { b.failSessionCreation(VideoStatus::allocationFailed); }, false,
       simFrame(1, true), H265DecoderError::sessionCreationFailed(-13003)},
      {"unusable parameter sets", [](SimDecoderBackend&) {}, false,
       simFrame(1, true, std::nullopt, {Bytes{0x80, 0x01}}), H265DecoderError::formatDescriptionCreationFailed(-13006)},
      {"refused by the session",
       [](SimDecoderBackend& b) { b.failDecodes(VideoStatus::invalidSession, 1, SimFailureStage::submit); }, true,
       delta, H265DecoderError::decodingFailed(-12903)},
      {"empty sample", [](SimDecoderBackend&) {}, true, withSample(delta, {}),
       H265DecoderError::blockBufferCreationFailed(-1)},
      {"length past the end", [](SimDecoderBackend&) {}, true, withSample(delta, {0, 0, 0, 9, 0x02, 0x01, 1}),
       H265DecoderError::decodingFailed(-13006)},
      {"truncated length", [](SimDecoderBackend&) {}, true, withSample(delta, {0, 0, 0, 3, 0x02, 0x01, 1, 0, 0}),
       H265DecoderError::decodingFailed(-13006)},
      {"zero-length unit", [](SimDecoderBackend&) {}, true, withSample(delta, {0, 0, 0, 0}),
       H265DecoderError::decodingFailed(-13006)},
      {"forbidden bit", [](SimDecoderBackend&) {}, true, withSample(delta, {0, 0, 0, 3, 0x82, 0x01, 1}),
       H265DecoderError::decodingFailed(-13006)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScheduler scheduler;
    auto sim = testing::manualSimDecoder();
    DecoderRig rig(scheduler, sim);
    LogCapture log;
    if (c.configureFirst) {
      rig.decoder->decode(simFrame(0, true));
      rig.pumpSim(*sim);
    }
    c.inject(*sim);
    rig.decoder->decode(c.frame);
    rig.pumpSim(*sim);
    EXPECT_EQ(rig.outputs.errors(), std::vector<H265DecoderError>{c.expected});
    EXPECT_EQ(rig.outputs.needKeyframe(), 1);
    EXPECT_TRUE(rig.decoder->isAwaitingKeyframe());
    EXPECT_EQ(log.lines("Tavrel:decoder prep fail"),
              std::vector<std::string>{"Tavrel:decoder prep fail error=" + c.expected.errorDescription() +
                                       (c.frame.isKeyFrame ? " keyframe=1" : " keyframe=0")});

    rig.decoder->decode(simFrame(2, false));  // dropped while waiting
    rig.decoder->decode(simFrame(3, true));
    rig.decoder->decode(simFrame(4, false));
    rig.pumpSim(*sim);
    EXPECT_FALSE(rig.decoder->isAwaitingKeyframe());
    const auto decoded = rig.outputs.decodedNumbers();
    ASSERT_GE(decoded.size(), 2u);
    EXPECT_EQ(std::vector<int>(decoded.end() - 2, decoded.end()), (std::vector<int>{3, 4}));
    EXPECT_EQ(rig.outputs.dropped(), 1);
    EXPECT_EQ(rig.decoder->framesInFlight(), 0);
  }
}

TEST_F(H265DecoderTest, FramesLostWithAReplacedSessionGiveTheirSlotsBack) {
  decoder.decode(simFrame(0, true));
  pump();
  sim->holdFrames(3);  // never answered by this session
  for (int i = 1; i <= 3; ++i) decoder.decode(simFrame(i, false));
  pump();
  EXPECT_EQ(decoder.framesInFlight(), 3);

  auto changed = testing::simParameterSets();
  changed[2].push_back(1);
  decoder.decode(simFrame(4, true, std::nullopt, changed));
  pump();
  EXPECT_EQ(decoder.framesInFlight(), 0);
  // All eight slots are free again: eight frames go straight into the new session.
  for (int i = 5; i < 13; ++i) decoder.decode(simFrame(i, false));
  EXPECT_EQ(decoder.framesWaiting(), 0u);
  pump();
  EXPECT_EQ(outputs.decodedNumbers(), (std::vector<int>{0, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_TRUE(outputs.errors().empty());
}

TEST_F(H265DecoderTest, ResetWithACompletionLetsTheSessionFinishQuietly) {
  LogCapture log;
  decoder.decode(simFrame(0, true));
  scheduler.runUntilIdle();
  sim->failDecodes(VideoStatus::decodeFailed, 2);
  decoder.decode(simFrame(1, true));  // key frames reuse the session: both fail
  decoder.decode(simFrame(2, false));
  decoder.decode(simFrame(3, false));
  scheduler.runUntilIdle();
  EXPECT_EQ(decoder.framesInFlight(), 4);

  bool done = false;
  decoder.reset([&] { done = true; });
  EXPECT_EQ(decoder.framesInFlight(), 0);
  EXPECT_EQ(decoder.newestKeyframeReceived(), -std::numeric_limits<double>::infinity());
  scheduler.runUntilIdle();  // waits for the four answers, then tears down
  EXPECT_TRUE(done);
  EXPECT_EQ(outputs.decodedNumbers(), (std::vector<int>{0, 3}));
  EXPECT_TRUE(outputs.errors().empty());
  EXPECT_EQ(outputs.needKeyframe(), 0);
  EXPECT_TRUE(log.lines("Tavrel:decoder VT fail").empty());
  ASSERT_EQ(sim->sessions().size(), 1u);
  EXPECT_EQ(sim->sessions()[0].waitCalls, 1);
  EXPECT_TRUE(sim->sessions()[0].invalidated);

  // A fresh start; a reset without a completion does not wait.
  decoder.decode(simFrame(10, true));
  pump();
  decoder.decode(simFrame(11, false));
  scheduler.runUntilIdle();
  decoder.reset();
  scheduler.runUntilIdle();
  ASSERT_EQ(sim->sessions().size(), 2u);
  EXPECT_EQ(sim->sessions()[1].waitCalls, 0);
  EXPECT_TRUE(sim->sessions()[1].invalidated);
  EXPECT_EQ(sim->deliverAll(), 0u);  // the unanswered frame went with the session
  EXPECT_EQ(outputs.decodedNumbers(), (std::vector<int>{0, 3, 10}));
  EXPECT_EQ(log.lines("Tavrel:decoder configured").size(), 2u);
  EXPECT_TRUE(log.lines("Tavrel:decoder reconfigured").empty());
}

TEST_F(H265DecoderTest, BackgroundHidesFailuresAndTheResumeWaitsForAKeyFrame) {
  decoder.decode(simFrame(0, true));
  pump();
  LogCapture log;
  decoder.noteEnteredBackground();
  sim->failDecodes(VideoStatus::decodeFailed, 1);
  decoder.decode(simFrame(1, false));
  pump();
  EXPECT_TRUE(outputs.errors().empty());
  EXPECT_FALSE(decoder.isAwaitingKeyframe());
  EXPECT_TRUE(log.lines("Tavrel:decoder VT fail").empty());

  decoder.prepareForForegroundResume();
  EXPECT_EQ(outputs.needKeyframe(), 1);  // on the caller's thread
  EXPECT_TRUE(decoder.isAwaitingKeyframe());
  scheduler.runUntilIdle();
  EXPECT_TRUE(sim->sessions()[0].invalidated);
  decoder.decode(simFrame(2, false));
  EXPECT_EQ(outputs.dropped(), 1);
  EXPECT_EQ(outputs.needKeyframe(), 1);  // asked just now
  scheduler.advance(0.3);
  decoder.decode(simFrame(3, true));
  pump();
  EXPECT_FALSE(decoder.isAwaitingKeyframe());
  EXPECT_EQ(outputs.decodedNumbers(), (std::vector<int>{0, 3}));
  EXPECT_EQ(log.lines("Tavrel:decoder"),
            (std::vector<std::string>{
                "Tavrel:decoder configured 64x36 parameterSets=3",  // a new session after the teardown
                "Tavrel:decoder keyframe wait ENDED after 300ms armed=foregroundResume dropped=1 asks=0 behind=0"}));
}

// Frames reach the session in the order they were admitted, also while the session's thread
// frees slots and starts waiting frames at the same time as new ones arrive.
TEST(H265DecoderThreads, FramesNeverOvertakeEachOther) {
  constexpr int kFrames = 3000;
  constexpr int kAhead = 20;  // 8 in flight and a dozen waiting: both threads keep meeting
  ThreadPool pool(2);
  auto sim = std::make_shared<SimDecoderBackend>();
  testing::DecoderOutputs outputs;
  auto decoder = H265Decoder::make(sim, pool);
  decoder->setCallbacks(outputs.callbacks());
  for (int i = 0; i < kFrames; ++i) {
    for (int round = 0; round < 12000 && static_cast<int>(outputs.decoded().size()) < i - kAhead; ++round) {
      outputs.waitForChange(std::chrono::milliseconds(5));
    }
    ASSERT_GE(static_cast<int>(outputs.decoded().size()), i - kAhead) << "frame " << i;
    decoder->decode(simFrame(i, i == 0));
  }
  for (int round = 0; round < 12000 && outputs.decoded().size() < kFrames; ++round) {
    outputs.waitForChange(std::chrono::milliseconds(5));
  }
  bool done = false;
  std::mutex mutex;
  std::condition_variable finished;
  decoder->reset([&] {
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  }
  EXPECT_EQ(outputs.dropped(), 0);
  EXPECT_TRUE(outputs.errors().empty());
  const auto frames = sim->frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].timing.presentationTime, MediaTime::fromSeconds(static_cast<double>(i) / 60.0, 600))
        << "at " << i;
  }
  const auto decoded = outputs.decoded();
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
  decoder.reset();
}

}  // namespace
}  // namespace tavrel

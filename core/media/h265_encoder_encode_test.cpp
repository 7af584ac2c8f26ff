// The encoder's frame road: pool, in-flight window, output records, failures; on the
// simulated backend in virtual time, and end to end with x265 and the FFmpeg decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/thread_pool.h"
#include "core/media/h265_encoder.h"
#include "core/media/h265_encoder_test_support.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/ffmpeg_decoder_backend.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

using testing::LogCapture;
using testing::SimEncoderTest;
using Window = HotPathCounter::Window;

class H265EncoderEncodeTest : public SimEncoderTest {};

TEST_F(H265EncoderEncodeTest, PoolIsPerSourceSizeAndReusedLastInFirstOut) {
  EXPECT_EQ(encoder->checkoutBuffer(), nullptr);  // no source size yet
  ASSERT_TRUE(encoder->configure(kWidth, kHeight, 1.0).has_value());

  // Buffers are made as they are asked for, and at most a pool's worth is kept when they come
  // back, the last given back first out.
  std::set<PixelBuffer*> distinct;
  std::vector<std::shared_ptr<PixelBuffer>> out;
  for (int i = 0; i < H265Encoder::poolSize + 2; ++i) {
    out.push_back(encoder->checkoutBuffer());
    ASSERT_NE(out.back(), nullptr);
    EXPECT_TRUE(out.back()->sameLayout(PixelFormat::nv12, kWidth, kHeight));
    distinct.insert(out.back().get());
  }
  EXPECT_EQ(distinct.size(), out.size());
  std::vector<PixelBuffer*> given;
  for (auto& buffer : out) {
    given.push_back(buffer.get());
    encoder->recycleBuffer(std::move(buffer));
  }
  std::vector<std::shared_ptr<PixelBuffer>> again;
  for (int i = 0; i < H265Encoder::poolSize + 1; ++i) again.push_back(encoder->checkoutBuffer());
  for (int i = 0; i < H265Encoder::poolSize; ++i) {
    EXPECT_EQ(again[static_cast<std::size_t>(i)].get(), given[static_cast<std::size_t>(H265Encoder::poolSize - 1 - i)]);
  }
  EXPECT_FALSE(distinct.contains(again.back().get())) << "past the pool a new one is made";
  for (auto& buffer : again) encoder->recycleBuffer(std::move(buffer));

  // Buffers of another layout are not kept.
  auto odd = PixelBuffer::make(PixelFormat::nv12, 32, 18);
  auto planar = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
  PixelBuffer* oddRaw = odd.get();
  PixelBuffer* planarRaw = planar.get();
  encoder->recycleBuffer(std::move(odd));
  encoder->recycleBuffer(std::move(planar));
  const auto next = encoder->checkoutBuffer();
  EXPECT_NE(next.get(), oddRaw);
  EXPECT_NE(next.get(), planarRaw);

  // A new source size at the same encode size: a fresh pool of the new size; old buffers
  // coming back are let go.
  auto old = encoder->checkoutBuffer();
  ASSERT_TRUE(encoder->configure(2 * kWidth, 2 * kHeight, 0.5).has_value());
  EXPECT_EQ(encoder->currentEncodeSize(), (H265Encoder::Dimensions{kWidth, kHeight}));
  PixelBuffer* oldRaw = old.get();
  encoder->recycleBuffer(std::move(old));
  const auto fresh = encoder->checkoutBuffer();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->sameLayout(PixelFormat::nv12, 2 * kWidth, 2 * kHeight));
  EXPECT_NE(fresh.get(), oldRaw);
}

TEST_F(H265EncoderEncodeTest, FourteenFramesBehindThreeStuckOnesLeaveTwelveWaiting) {
  configureAndStart();
  for (int i = 0; i < 3; ++i) submitOwned(i);
  scheduler.runUntilIdle();
  ASSERT_EQ(sessionFrames().size(), 3u);  // in the session, unanswered
  EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{0, 0}));

  std::vector<std::shared_ptr<PixelBuffer>> waiting;
  for (int k = 1; k <= 14; ++k) {
    waiting.push_back(submitOwned(2 + k));
    scheduler.runUntilIdle();
    const Window expected = k <= 12 ? Window{0, k} : Window{1, 12};
    EXPECT_EQ(encoder->pendingShedCounter().drain(), expected) << "submission " << k;
  }
  EXPECT_EQ(sessionFrames().size(), 3u);
  // The two oldest waiting frames were shed and their buffers went back to the pool: the
  // first was taken again by the last submission, the second is the next one out.
  EXPECT_EQ(waiting[13], waiting[0]);
  auto spare = encoder->checkoutBuffer();
  EXPECT_EQ(spare, waiting[1]);
  encoder->recycleBuffer(std::move(spare));

  // As the stuck frames finish, the waiting ones follow in order under the same generation.
  pump();
  std::vector<std::int64_t> expected{0, 1, 2};
  for (int i = 5; i <= 16; ++i) expected.push_back(i);
  std::vector<std::int64_t> submitted;
  for (const auto& frame : sessionFrames()) submitted.push_back(frame.presentationTime.value / 10);
  EXPECT_EQ(submitted, expected);
  std::vector<std::int64_t> delivered;
  for (double t : outputs.presentationTimes()) delivered.push_back(std::llround(t * 60.0));
  EXPECT_EQ(delivered, expected);
}

TEST_F(H265EncoderEncodeTest, BorrowedFramesNeverWaitOutsideAKeyFrame) {
  configureAndStart();
  auto borrowed = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  encoder->encodeBorrowed(borrowed, frameTime(0), frameTime(1), 0, 0, 1, 1);
  pump();  // the stream's key frame is answered
  for (int i = 1; i <= 5; ++i) submitOwned(i);  // 1 to 3 fill the window, 4 and 5 wait
  scheduler.runUntilIdle();
  encoder->pendingShedCounter().drain();

  encoder->encodeBorrowed(borrowed, frameTime(6), frameTime(1), 0, 0, 1, 1);
  EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{1, 2}));
  pump();
  std::vector<std::int64_t> submitted;
  for (const auto& frame : sessionFrames()) submitted.push_back(frame.presentationTime.value / 10);
  EXPECT_EQ(submitted, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  // The caller's buffer never joins the pool.
  for (int i = 0; i < H265Encoder::poolSize + 1; ++i) EXPECT_NE(encoder->checkoutBuffer(), borrowed);
}

// A backend that codes I420 as it lies gets the pool's buffers in I420, and a whole-display
// I420 picture handed over borrowed is the very picture the session reads.
class H265EncoderPreferredLayoutTest : public SimEncoderTest {
 protected:
  H265EncoderPreferredLayoutTest() {
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    options.clock = &scheduler;
    options.preferredPixelFormat = PixelFormat::i420;
    backend = std::make_shared<SimEncoderBackend>(options);
    encoder = H265Encoder::make(backend, scheduler, scheduler, &scheduler);
    encoder->setCallbacks(outputs.callbacks());
  }
};

TEST_F(H265EncoderPreferredLayoutTest, PoolBuffersAndBorrowedPicturesReachTheSessionInItsLayoutUncopied) {
  configureAndStart();
  auto borrowed = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
  encoder->encodeBorrowed(borrowed, frameTime(0), frameTime(1), 0, 0, 1, 1);
  const auto owned = submitOwned(1);
  EXPECT_TRUE(owned->sameLayout(PixelFormat::i420, kWidth, kHeight));
  pump();
  const auto frames = sessionFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].picture, borrowed.get());
  EXPECT_EQ(frames[1].picture, owned.get());
  for (const auto& frame : frames) EXPECT_EQ(frame.format, PixelFormat::i420);
  // Pool buffers of the other layout are not kept.
  auto other = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  PixelBuffer* otherRaw = other.get();
  encoder->recycleBuffer(std::move(other));
  EXPECT_NE(encoder->checkoutBuffer().get(), otherRaw);
}

TEST_F(H265EncoderEncodeTest, BorrowedFramesWaitAsCopiesBehindAKeyFrame) {
  configureAndStart();
  auto borrowed = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  const auto submitted = [&] {
    std::vector<std::int64_t> indices;
    for (const auto& frame : sessionFrames()) indices.push_back(frame.presentationTime.value / 10);
    return indices;
  };
  // The stream's first key frame, then a key frame a client asked for: each time the session
  // is stuck on the key frame, the window fills and three more frames wait; the next is shed.
  for (const int first : {0, 10}) {
    if (first > 0) encoder->requestKeyFrame();
    for (int i = first; i < first + 7; ++i) {
      encoder->encodeBorrowed(borrowed, frameTime(i), frameTime(1), 0, 0, 1, 1);
      scheduler.runUntilIdle();
    }
    EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{1, 3})) << first;
    pump();
    // The waiting copies are pool buffers: the caller's buffer never joins the pool.
    for (int i = 0; i < H265Encoder::poolSize + 1; ++i) EXPECT_NE(encoder->checkoutBuffer(), borrowed);
  }
  EXPECT_EQ(submitted(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
  const auto frames = sessionFrames();
  EXPECT_TRUE(frames[6].forceKeyFrame);

  // Behind a frame that is not a key frame, a borrowed frame that finds the window full is shed.
  for (int i = 20; i < 24; ++i) {
    encoder->encodeBorrowed(borrowed, frameTime(i), frameTime(1), 0, 0, 1, 1);
    scheduler.runUntilIdle();
  }
  EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{1, 0}));
}

TEST_F(H265EncoderEncodeTest, OutputOfAnOlderGenerationIsDropped) {
  configureAndStart();
  for (int i = 0; i < 4; ++i) submitOwned(i);  // 3 in the session, 1 waiting
  scheduler.runUntilIdle();
  encoder->pause();  // keeps the session, so its answers still come
  encoder->start();
  for (int i = 10; i < 13; ++i) submitOwned(i);
  scheduler.runUntilIdle();
  encoder->pendingShedCounter().drain();

  // The three old answers: no output, no freed slot.
  EXPECT_EQ(backend->deliver(3), 3u);
  scheduler.runUntilIdle();
  EXPECT_TRUE(outputs.frames.empty());
  EXPECT_TRUE(outputs.durationsMs.empty());
  submitOwned(13);
  EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{0, 1}));  // still 3 in flight: it waits

  pump();
  EXPECT_EQ(outputs.presentationTimes(), (std::vector<double>{10 / 60.0, 11 / 60.0, 12 / 60.0, 13 / 60.0}));
  EXPECT_EQ(outputs.durationsMs.size(), 4u);
  EXPECT_TRUE(outputs.errors.empty());
}

TEST_F(H265EncoderEncodeTest, OutputRecords) {
  struct Case {
    const char* name;
    std::function<void(SimEncoderBackend&)> inject;
    bool delivered;
    double decodeTime;  // in frames of 1/60 s
    double duration;
    bool dropCounted;
  };
  const Case cases[] = {
      {"as produced", [](SimEncoderBackend&) {}, true, 1, 1.0 / 60, false},
      {"no duration",
       [](SimEncoderBackend& b) { b.setSampleMutator([](EncodedSample& s) { s.duration = MediaTime::invalid(); }); },
       true, 1, 1.0 / 60, false},
      {"zero duration is a duration",
       [](SimEncoderBackend& b) { b.setSampleMutator([](EncodedSample& s) { s.duration = MediaTime::make(0, 600); }); },
       true, 1, 0, false},
      {"no decode time",
       [](SimEncoderBackend& b) {
         b.setSampleMutator([](EncodedSample& s) { s.decodeTime = MediaTime::invalid(); });
       },
       true, 1, 1.0 / 60, false},
      {"own decode time",
       [](SimEncoderBackend& b) {
         b.setSampleMutator([](EncodedSample& s) { s.decodeTime = MediaTime::make(5, 600); });
       },
       true, 0.5, 1.0 / 60, false},
      {"no data",
       [](SimEncoderBackend& b) { b.setSampleMutator([](EncodedSample& s) { s.data = ByteBuffer(); }); }, false, 0,
       0, false},
      {"no parameter sets",
       [](SimEncoderBackend& b) { b.setSampleMutator([](EncodedSample& s) { s.parameterSets.clear(); }); }, false,
       0, 0, false},
      {"dropped by the session", [](SimEncoderBackend& b) { b.dropFrames(1); }, false, 0, 0, true},
  };
  ASSERT_TRUE(encoder->configure(2 * kWidth, 2 * kHeight, 0.5).has_value());
  encoder->start();
  submitOwned(0);  // the key frame
  pump();
  ASSERT_EQ(outputs.frames.size(), 1u);
  const VideoFrameData key = outputs.frames[0];
  EXPECT_TRUE(key.isKeyFrame);
  ASSERT_EQ(key.parameterSets.size(), 3u);
  EXPECT_EQ(hevc::nalType(key.parameterSets[0]), hevc::kVps);
  EXPECT_EQ(hevc::nalType(key.parameterSets[1]), hevc::kSps);
  EXPECT_EQ(hevc::nalType(key.parameterSets[2]), hevc::kPps);
  EXPECT_EQ(key.width, kWidth);  // the encode size, not the source size
  EXPECT_EQ(key.height, kHeight);
  EXPECT_EQ(key.captureWidthPoints, 100);
  EXPECT_EQ(key.captureHeightPoints, 50);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject(*backend);
    encoder->frameDropCounter().drain();
    outputs.frames.clear();
    submitOwned(1);
    pump();
    backend->setSampleMutator(nullptr);
    EXPECT_EQ(encoder->frameDropCounter().drain(), c.dropCounted ? (Window{1, 0}) : (Window{0, 0}));
    ASSERT_EQ(outputs.frames.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    const VideoFrameData& frame = outputs.frames[0];
    EXPECT_FALSE(frame.isKeyFrame);
    EXPECT_TRUE(frame.parameterSets.empty());
    EXPECT_FALSE(frame.bufferData.empty());
    EXPECT_DOUBLE_EQ(frame.presentationTime, 1 / 60.0);
    EXPECT_DOUBLE_EQ(frame.decodeTime, c.decodeTime / 60.0);
    EXPECT_DOUBLE_EQ(frame.duration, c.duration);
    EXPECT_EQ(frame.width, kWidth);
    EXPECT_EQ(frame.captureOriginX, 1);
  }
  // Frames that were dropped still gave their slot back.
  for (int i = 0; i < 4; ++i) submitOwned(20 + i);
  EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{0, 1}));
}

TEST_F(H265EncoderEncodeTest, KeyFrameOnRequestGoesToTheNextFrameOnly) {
  configureAndStart();
  for (int i = 0; i < 3; ++i) submitOwned(i);
  pump();
  encoder->requestKeyFrame();
  encoder->requestKeyFrame();  // asking twice still makes one
  for (int i = 3; i < 6; ++i) submitOwned(i);
  pump();
  std::vector<bool> forced;
  for (const auto& frame : sessionFrames()) forced.push_back(frame.forceKeyFrame);
  EXPECT_EQ(forced, (std::vector<bool>{false, false, false, true, false, false}));
  std::vector<bool> keys;
  for (const auto& frame : outputs.frames) keys.push_back(frame.isKeyFrame);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false}));
}

// A viewer that joins late or lost data starts again from the next key frame without having
// to ask: on the LAN's cadence one comes every 10 s of stream (before the 600 frames at 30
// frames a second), with a policy ceiling or the host owning the cadence every 300 s, counted
// from the last key frame of any kind.
TEST_F(H265EncoderEncodeTest, TheSessionsOwnKeyFramesComeOnTheirCadence) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> policyCeiling;
    bool hostOwnsCadence;
    std::optional<double> askedAt;  // a client's key frame, in stream seconds
    std::vector<double> keysAt;
  };
  const Case cases[] = {
      {"the encoder's own cadence", std::nullopt, false, std::nullopt, {0, 10, 20}},
      {"counted from a key frame asked for", std::nullopt, false, 4.0, {0, 4, 14, 24}},
      {"under a policy ceiling", 2'000'000, false, std::nullopt, {0}},
      {"the host's own cadence", std::nullopt, true, std::nullopt, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.frames.clear();
    encoder->setPolicyCeilingBitrate(c.policyCeiling);
    encoder->setHostOwnsKeyframeCadence(c.hostOwnsCadence);
    configureAndStart();
    // 25 s at 30 frames a second.
    for (int i = 0; i < 750; ++i) {
      if (c.askedAt && i == static_cast<int>(*c.askedAt * 30)) encoder->requestKeyFrame();
      encoder->encodeOwned(encoder->checkoutBuffer(), MediaTime::make(i * 20, 600), MediaTime::make(20, 600), 0, 0,
                           100, 50);
      pump();
    }
    std::vector<double> keysAt;
    for (const auto& frame : outputs.frames) {
      if (frame.isKeyFrame) keysAt.push_back(frame.presentationTime);
    }
    EXPECT_EQ(outputs.frames.size(), 750u);
    EXPECT_EQ(keysAt, c.keysAt);
    encoder->stop();
    pump();
  }
}

// A session that answers "invalid session" is given 2 s and 20 frames before the owner hears
// of it, once; a single good frame starts the count over.
TEST_F(H265EncoderEncodeTest, InvalidSessionRunsBecomeOneErrorAfterTwoSecondsAndTwentyFrames) {
  struct Case {
    const char* name;
    double interval;  // seconds between frames (exact in binary)
    int frames;
    std::optional<int> goodFrame;
    std::size_t errors;
    std::size_t softLines;
  };
  const Case cases[] = {
      {"1.5 s at 64 fps", 1.0 / 64, 96, std::nullopt, 0, 2},
      {"2.5 s at 64 fps", 1.0 / 64, 160, std::nullopt, 1, 3},
      {"3 s at 4 fps: too few frames", 0.25, 12, std::nullopt, 0, 3},
      {"4.5 s at 64 fps: the count starts over", 1.0 / 64, 288, std::nullopt, 2, 5},
      {"a good frame at 1.5 s restarts the run", 1.0 / 64, 192, 96, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    backend = std::make_shared<SimEncoderBackend>(options);
    encoder = H265Encoder::make(backend, scheduler, scheduler, &scheduler);
    outputs.errors.clear();
    encoder->setCallbacks(outputs.callbacks());
    configureAndStart();
    LogCapture log;
    for (int i = 0; i < c.frames; ++i) {
      if (i != c.goodFrame) backend->failEncodes(VideoStatus::invalidSession, 1);
      submitOwned(i);
      pump();
      scheduler.advance(c.interval);
    }
    EXPECT_EQ(outputs.errors,
              std::vector<H265EncoderError>(c.errors, H265EncoderError::encodingFailed(-12903)));
    const auto dead = log.lines("TavrelMac:encode soft-fail status=-12903 has gone on ");
    ASSERT_EQ(dead.size(), c.errors);
    for (const auto& line : dead) {
      EXPECT_EQ(line, "TavrelMac:encode soft-fail status=-12903 has gone on 2.0s with nothing encoding — the "
                      "session is dead");
    }
    const auto soft = log.lines("TavrelMac:encode soft-fail status=-12903 (stale/invalid session) frames=");
    EXPECT_EQ(soft.size(), c.softLines);
    ASSERT_FALSE(soft.empty());
    EXPECT_EQ(soft[0], "TavrelMac:encode soft-fail status=-12903 (stale/invalid session) frames=1");
    if (c.frames == 96) {
      EXPECT_EQ(soft[1], "TavrelMac:encode soft-fail status=-12903 (stale/invalid session) frames=64");
    }
    scheduler.runUntilIdle();
    encoder.reset();
    scheduler.runUntilIdle();
  }
}

TEST_F(H265EncoderEncodeTest, OtherFailuresAreReportedAtOnce) {
  struct Case {
    const char* name;
    VideoStatus status;
    SimFailureStage stage;
    std::vector<H265EncoderError> errors;
  };
  const Case cases[] = {
      {"in the answer", VideoStatus::encodeFailed, SimFailureStage::output,
       {H265EncoderError::encodingFailed(-13004)}},
      {"refused at submission", VideoStatus::badParameter, SimFailureStage::submit,
       {H265EncoderError::encodingFailed(-13001)}},
      {"invalid session at submission is soft", VideoStatus::invalidSession, SimFailureStage::submit, {}},
  };
  configureAndStart();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.errors.clear();
    backend->failEncodes(c.status, 1, c.stage);
    submitOwned(index++);
    pump();
    EXPECT_EQ(outputs.errors, c.errors);
  }
  // Every failed frame released its slot.
  for (int i = 0; i < 3; ++i) submitOwned(index++);
  EXPECT_EQ(encoder->pendingShedCounter().drain(), (Window{0, 0}));
}

TEST_F(H265EncoderEncodeTest, FramesOfTheWrongSizeAreCountedAndLoggedOnceASecond) {
  configureAndStart();
  LogCapture log;
  auto wrong = PixelBuffer::make(PixelFormat::nv12, 32, 18);
  encoder->encodeOwned(wrong, frameTime(0), frameTime(1), 0, 0, 1, 1);
  scheduler.advance(0.5);
  encoder->encodeBorrowed(wrong, frameTime(1), frameTime(1), 0, 0, 1, 1);
  scheduler.advance(0.5);
  encoder->encodeOwned(wrong, frameTime(2), frameTime(1), 0, 0, 1, 1);
  pump();
  EXPECT_TRUE(sessionFrames().empty());
  EXPECT_EQ(log.lines("TavrelMac:encode "),
            (std::vector<std::string>{"TavrelMac:encode source size mismatch got=32x18 want=64x36 frames=1",
                                      "TavrelMac:encode source size mismatch got=32x18 want=64x36 frames=2"}));
  EXPECT_NE(encoder->checkoutBuffer(), wrong);
}

TEST_F(H265EncoderEncodeTest, NothingIsTakenWhileStoppedOrWithoutASession) {
  auto early = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  encoder->encodeOwned(early, frameTime(0), frameTime(1), 0, 0, 1, 1);  // no session
  ASSERT_TRUE(encoder->configure(kWidth, kHeight, 1.0).has_value());
  auto buffer = encoder->checkoutBuffer();
  PixelBuffer* raw = buffer.get();
  encoder->encodeOwned(std::move(buffer), frameTime(1), frameTime(1), 0, 0, 1, 1);  // not started
  encoder->encodeBorrowed(early, frameTime(2), frameTime(1), 0, 0, 1, 1);
  pump();
  EXPECT_TRUE(sessionFrames().empty());
  EXPECT_EQ(encoder->checkoutBuffer().get(), raw);  // the refused owned buffer is back in the pool
}

// A frame goes from the submitting thread straight into the session, and a waiting frame
// follows on the thread that answers the frame before it: no encoder-queue step in between.
TEST_F(H265EncoderEncodeTest, FramesReachTheSessionWithoutAStepOnTheEncoderQueue) {
  configureAndStart();
  for (int i = 0; i < 5; ++i) submitOwned(i);  // the scheduler never runs
  EXPECT_EQ(sessionFrames().size(), 3u);
  EXPECT_EQ(encoder->waitingFrames(), 2u);
  EXPECT_EQ(backend->deliver(1), 1u);
  EXPECT_EQ(sessionFrames().size(), 4u) << "the answer's thread handed the oldest waiting frame over";
  EXPECT_EQ(backend->deliver(2), 2u);
  EXPECT_EQ(sessionFrames().size(), 5u);
  EXPECT_EQ(encoder->waitingFrames(), 0u);
  EXPECT_EQ(backend->deliverAll(), 2u);
  EXPECT_EQ(outputs.presentationTimes(), (std::vector<double>{0, 10 / 600.0, 20 / 600.0, 30 / 600.0, 40 / 600.0}));
}

TEST_F(H265EncoderEncodeTest, DroppedWaitingFramesGiveTheirBuffersBack) {
  configureAndStart();
  for (int i = 0; i < 3; ++i) submitOwned(i);
  const auto waiting = submitOwned(3);
  ASSERT_EQ(encoder->waitingFrames(), 1u);
  encoder->dropWaiting();
  EXPECT_EQ(encoder->waitingFrames(), 0u);
  EXPECT_EQ(encoder->checkoutBuffer(), waiting);
  pump();
  EXPECT_EQ(outputs.frames.size(), 3u);
}

// A frame taken into flight while another thread is handing frames to the session, and
// overtaken there by a new generation, never reaches the session; its buffer goes back.
TEST_F(H265EncoderEncodeTest, AFrameOvertakenByANewGenerationOnItsWayInNeverReachesTheSession) {
  configureAndStart();
  std::shared_ptr<PixelBuffer> overtaken;
  bool once = true;
  // Runs inside the session's encode() of frame 0, on the submitting thread.
  backend->setSampleMutator([&](EncodedSample&) {
    if (!std::exchange(once, false)) return;
    overtaken = submitOwned(1);  // another thread is submitting: it waits its turn
    encoder->pause();            // a new generation, the same session
    encoder->start();
  });
  submitOwned(0);
  ASSERT_NE(overtaken, nullptr);
  EXPECT_EQ(sessionFrames().size(), 1u) << "frame 1 belonged to the old generation";
  EXPECT_EQ(encoder->checkoutBuffer(), overtaken);
  submitOwned(2);
  pump();
  const auto frames = sessionFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].presentationTime, frameTime(2));
  EXPECT_EQ(outputs.presentationTimes(), (std::vector<double>{20 / 600.0}));
}

// Frames reach the session in the order they were submitted, also while the session's
// thread frees slots and starts waiting frames at the same time as new ones arrive.
TEST(H265EncoderThreads, FramesNeverOvertakeEachOther) {
  constexpr int kFrames = 3000;
  constexpr int kAhead = 8;  // 3 in flight and a few waiting: both threads keep meeting
  ThreadPool pool(2);
  auto backend = std::make_shared<SimEncoderBackend>();
  testing::EncoderOutputs outputs;
  auto encoder = H265Encoder::make(backend, pool);
  encoder->setCallbacks(outputs.callbacks());
  ASSERT_TRUE(encoder->configure(64, 36, 1.0).has_value());
  encoder->start();
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(std::max(0, i - kAhead))));
    auto buffer = encoder->checkoutBuffer();
    ASSERT_NE(buffer, nullptr);
    encoder->encodeOwned(std::move(buffer), MediaTime::make(i, 600), MediaTime::make(1, 600), 0, 0, 1, 1);
  }
  ASSERT_TRUE(outputs.waitForFrames(kFrames));
  encoder->stop();
  encoder->pause();  // waits for the stop, after which no callback runs
  EXPECT_EQ(encoder->pendingShedCounter().drain().count, 0);
  const auto frames = backend->frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].presentationTime.value, static_cast<std::int64_t>(i)) << "at " << i;
  }
  encoder.reset();
}

// Two threads hand frames over (the capture and the pan's re-crops) while the session's
// thread starts waiting ones: the session takes them in the order they were handed over.
TEST(H265EncoderThreads, FramesOfTwoSubmittingThreadsKeepTheirOrder) {
  constexpr int kFramesEach = 1500;
  ThreadPool pool(2);
  auto backend = std::make_shared<SimEncoderBackend>();
  testing::EncoderOutputs outputs;
  auto encoder = H265Encoder::make(backend, pool);
  encoder->setCallbacks(outputs.callbacks());
  ASSERT_TRUE(encoder->configure(64, 36, 1.0).has_value());
  encoder->start();
  std::mutex order;
  std::int64_t next = 0;
  auto submitter = [&] {
    for (int i = 0; i < kFramesEach; ++i) {
      auto buffer = encoder->checkoutBuffer();
      ASSERT_NE(buffer, nullptr);
      // The lock only numbers the hand-overs; the encoder decides their order by itself.
      std::lock_guard lock(order);
      encoder->encodeOwned(std::move(buffer), MediaTime::make(next++, 600), MediaTime::make(1, 600), 0, 0, 1, 1);
    }
  };
  std::thread capture(submitter);
  std::thread pan(submitter);
  capture.join();
  pan.join();
  const std::int64_t shed = encoder->pendingShedCounter().drain().count;
  const auto encoded = static_cast<std::size_t>(2 * kFramesEach - shed);
  ASSERT_TRUE(outputs.waitForFrames(encoded));
  encoder->stop();
  encoder->pause();  // waits for the stop, after which no callback runs
  const auto frames = backend->frames();
  ASSERT_EQ(frames.size(), encoded);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_LT(frames[i - 1].presentationTime.value, frames[i].presentationTime.value) << "at " << i;
  }
  EXPECT_EQ(outputs.frames.size(), encoded);
  encoder.reset();
}

// --- real HEVC ---

TEST(H265EncoderX265, StreamDecodesToEveryPictureWithKeyFramesWhereAsked) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFrames = 120;
  constexpr int kForcedKey = 60;
  ThreadPool pool(2);
  testing::EncoderOutputs outputs;
  const auto backend = std::make_shared<X265EncoderBackend>();
  auto encoder = H265Encoder::make(backend, pool);
  encoder->setCallbacks(outputs.callbacks());
  LogCapture log;
  ASSERT_TRUE(encoder->configure(kWidth, kHeight, 1.0).has_value());
  encoder->start();
  const auto identity = log.lines("TavrelMac:encoder using x265 ");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_TRUE(identity[0].ends_with(" (low-latency spec)")) << identity[0];

  for (int i = 0; i < kFrames; ++i) {
    // Keep the window full but never past it, so that nothing is shed.
    ASSERT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(std::max(0, i - H265Encoder::maxFramesInFlight + 1))));
    if (i == kForcedKey) {
      ASSERT_TRUE(outputs.waitForFrames(kForcedKey));  // every earlier frame is out of the way
      encoder->requestKeyFrame();
    }
    auto buffer = encoder->checkoutBuffer();
    ASSERT_NE(buffer, nullptr);
    drawTestPattern(*buffer, i);
    encoder->encodeOwned(std::move(buffer), MediaTime::make(i * 10, 600), MediaTime::make(10, 600), 0, 0, kWidth,
                         kHeight);
  }
  ASSERT_TRUE(outputs.waitForFrames(kFrames));
  encoder->stop();
  encoder->pause();  // waits for the stop, after which no callback runs
  const auto frames = outputs.frames;
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(outputs.errors.empty());
  EXPECT_EQ(outputs.durationsMs.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(encoder->pendingShedCounter().drain().count, 0);  // nothing was shed
  EXPECT_EQ(backend->convertedPictures(), 0) << "the pool's buffers are in the library's layout";

  std::vector<int> keys;
  for (int i = 0; i < kFrames; ++i) {
    const VideoFrameData& frame = frames[static_cast<std::size_t>(i)];
    EXPECT_DOUBLE_EQ(frame.presentationTime, i / 60.0);
    EXPECT_EQ(frame.width, kWidth);
    EXPECT_EQ(frame.height, kHeight);
    EXPECT_EQ(frame.parameterSets.empty(), !frame.isKeyFrame) << "frame " << i;
    if (frame.isKeyFrame) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, kForcedKey}));

  // Decode the way a client does: a session from the first key frame's parameter sets, then
  // every frame's bytes as they came.
  FfmpegDecoderBackend decoders;
  const auto format = decoders.makeFormatDescription(frames[0].parameterSets);
  ASSERT_TRUE(format.has_value());
  auto session = decoders.createSession(*format, {PixelFormat::nv12});
  ASSERT_TRUE(session.has_value());
  std::mutex decodedMutex;
  std::vector<std::pair<VideoStatus, std::optional<DecodedPicture>>> decoded;
  for (const VideoFrameData& frame : frames) {
    const DecodeTiming timing{MediaTime::fromSeconds(frame.presentationTime, 600),
                              MediaTime::fromSeconds(frame.decodeTime, 600),
                              MediaTime::fromSeconds(frame.duration, 600)};
    ASSERT_EQ((*session)->decode(frame.bufferData, timing,
                                 [&](VideoStatus status, std::optional<DecodedPicture> picture) {
                                   std::lock_guard lock(decodedMutex);
                                   decoded.emplace_back(status, std::move(picture));
                                 }),
              VideoStatus::ok);
  }
  ASSERT_EQ((*session)->waitForPendingFrames(), VideoStatus::ok);
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
  auto reference = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  for (int i = 0; i < kFrames; ++i) {
    const auto& [status, picture] = decoded[static_cast<std::size_t>(i)];
    ASSERT_EQ(status, VideoStatus::ok) << "frame " << i;
    ASSERT_TRUE(picture.has_value() && picture->picture) << "frame " << i;
    EXPECT_EQ(picture->presentationTime, MediaTime::make(i * 10, 600));
    drawTestPattern(*reference, i);
    EXPECT_GT(lumaPsnr(*picture->picture, *reference), 30.0) << "frame " << i;
  }
}

}  // namespace
}  // namespace tavrel

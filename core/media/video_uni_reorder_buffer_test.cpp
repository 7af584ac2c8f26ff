#include "core/media/video_uni_reorder_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/media/h265_encoder_test_support.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {
namespace {

using testing::LogCapture;

constexpr const char* kLabel = "TavrelMac:camera";

// A camera frame numbered by its presentation time.
VideoFrameData frame(std::uint64_t number, bool key = false) {
  VideoFrameData f;
  f.presentationTime = static_cast<double>(number);
  f.isKeyFrame = key;
  f.width = 64;
  f.height = 36;
  Bytes data{0, 0, 0, 3, 0x02, 0x01, std::uint8_t(number & 0xff)};
  f.bufferData = ByteBuffer(std::move(data));
  return f;
}

ByteBuffer cameraBody(std::uint64_t number, bool key = false) {
  return ByteBuffer(TavrelBinaryCodec::encode(msg::CameraFrame{frame(number, key)}));
}

class VideoUniReorderBufferTest : public ::testing::Test {
 protected:
  VideoUniReorderBufferTest() {
    buffer = VideoUniReorderBuffer::make(TavrelMessageType::cameraFrame, "quolm.tavrel.p2p.camera", kLabel, scheduler,
                                         scheduler);
    buffer->setFrameHandler([this](VideoFrameData f) { released.push_back(std::llround(f.presentationTime)); });
    buffer->setBytesHandler([this](std::int64_t bytes) { byteCounts.push_back(bytes); });
    buffer->setReorderGapHandler([this] { ++gaps; });
    buffer->setReleaseAnnouncer([this](std::int64_t count) { announced.push_back(count); });
    buffer->setAwaitingKeyframeProvider([this] { return awaiting; });
  }
  ~VideoUniReorderBufferTest() override {
    buffer.reset();
    scheduler.runUntilIdle();
  }

  void give(std::uint64_t number, bool key = false) {
    buffer->handleFrameBody(cameraBody(number, key), number);
    scheduler.runUntilIdle();
  }
  void resolve(std::uint64_t number) {
    buffer->resolveSlot(number);
    scheduler.runUntilIdle();
  }
  // Frames for every number in [from, to).
  void giveRange(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t n = from; n < to; ++n) buffer->handleFrameBody(cameraBody(n), n);
    scheduler.runUntilIdle();
  }
  std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t n = from; n < to; ++n) out.push_back(n);
    return out;
  }

  ManualScheduler scheduler;
  std::shared_ptr<VideoUniReorderBuffer> buffer;
  std::vector<std::int64_t> released;
  std::vector<std::int64_t> byteCounts;
  std::vector<std::int64_t> announced;
  int gaps = 0;
  bool awaiting = false;
  LogCapture log;
};

TEST_F(VideoUniReorderBufferTest, OutOfOrderFramesAreReleasedInOrder) {
  give(0);
  EXPECT_EQ(released, (std::vector<std::int64_t>{0}));
  give(2);
  EXPECT_EQ(released, (std::vector<std::int64_t>{0}));
  scheduler.advance(0.04);
  give(1);
  EXPECT_EQ(released, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(announced, (std::vector<std::int64_t>{2}));  // one pass released both
  EXPECT_EQ(byteCounts.size(), 3u);
  EXPECT_EQ(byteCounts[0], static_cast<std::int64_t>(cameraBody(0).size()) + 1);
  scheduler.advance(1.0);  // the gap timer was cancelled
  EXPECT_EQ(gaps, 0);
  EXPECT_TRUE(log.lines(kLabel).empty());
}

TEST_F(VideoUniReorderBufferTest, AMissingFrameIsSkippedAfterFiftyMilliseconds) {
  give(0);
  give(2);
  scheduler.advance(0.049);
  EXPECT_EQ(released, (std::vector<std::int64_t>{0}));
  scheduler.advance(0.011);  // the skip happens at 50 ms
  EXPECT_EQ(released, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(log.lines(kLabel), (std::vector<std::string>{"TavrelMac:camera reorder gap skip low=1 target=2 reason=timeout"}));

  // 1 comes 30 ms after its slot was passed: thrown away, and said so.
  scheduler.advance(0.02);
  give(1, true);
  EXPECT_EQ(released, (std::vector<std::int64_t>{0, 2}));
  const auto lines = log.lines(kLabel);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "TavrelMac:camera reorder DISCARDED A KEYFRAME seq=1 low=3 — it arrived after its slot was skipped");
  EXPECT_EQ(lines[2], "TavrelMac:camera reorder late seq=1 arrived 30ms after its slot was skipped (keyframe)");
  // Nothing waits any more, so no timer runs.
  scheduler.advance(1.0);
  EXPECT_EQ(gaps, 1);
}

TEST_F(VideoUniReorderBufferTest, ABacklogBehindAGapIsSkippedAtOnce) {
  give(0);
  giveRange(2, 34);  // 32 waiting behind the missing 1: still within the limit
  EXPECT_EQ(released, (std::vector<std::int64_t>{0}));
  give(34);  // 33
  auto expected = range(2, 35);
  expected.insert(expected.begin(), 0);
  EXPECT_EQ(released, expected);
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(log.lines(kLabel), (std::vector<std::string>{"TavrelMac:camera reorder gap skip low=1 target=2 reason=depth"}));
}

TEST_F(VideoUniReorderBufferTest, LargePicturesBehindAGapAreSkippedPastTheByteLimit) {
  // The limit, as made or as its owner sets it: pictures of a third of it wait behind the
  // missing 1 until a third one would take them past it.
  for (const std::size_t limit : {VideoUniReorderBuffer::maxPendingBytes, std::size_t{8} << 20}) {
    SCOPED_TRACE(limit);
    buffer = VideoUniReorderBuffer::make(TavrelMessageType::cameraFrame, "quolm.tavrel.p2p.camera", kLabel, scheduler,
                                         scheduler);
    buffer->setFrameHandler([this](VideoFrameData f) { released.push_back(std::llround(f.presentationTime)); });
    buffer->setReorderGapHandler([this] { ++gaps; });
    if (limit != VideoUniReorderBuffer::maxPendingBytes) buffer->setMaxPendingBytes(limit);
    released.clear();
    gaps = 0;
    LogCapture lines;
    const auto large = [&](std::uint64_t number) {
      VideoFrameData f = frame(number);
      f.bufferData = ByteBuffer(Bytes(limit * 3 / 8, 0x01));
      return ByteBuffer(TavrelBinaryCodec::encode(msg::CameraFrame{f}));
    };
    give(0);
    for (std::uint64_t n : {2, 3}) buffer->handleFrameBody(large(n), n);
    scheduler.runUntilIdle();
    EXPECT_EQ(gaps, 0);
    buffer->handleFrameBody(large(4), 4);
    scheduler.runUntilIdle();
    EXPECT_EQ(released, (std::vector<std::int64_t>{0, 2, 3, 4}));
    EXPECT_EQ(lines.lines(kLabel),
              (std::vector<std::string>{"TavrelMac:camera reorder gap skip low=1 target=2 reason=bytes"}));
  }
}

TEST_F(VideoUniReorderBufferTest, WhileAKeyFrameIsAwaitedGapsWaitLongerAndMayGrowDeeper) {
  give(0);
  awaiting = true;
  giveRange(2, 102);  // 100 behind the gap: fine while the key frame is awaited
  scheduler.advance(1.9);
  EXPECT_EQ(released.size(), 1u);
  // The provider turns false, but the limit stays relaxed until the watermark passes the
  // highest number seen during the wait (101): 140 waiting force no skip.
  awaiting = false;
  giveRange(102, 142);
  EXPECT_EQ(gaps, 0);
  resolve(1);
  EXPECT_EQ(released.size(), 141u);
  // Past it, the limit is 32 again.
  give(143);
  giveRange(144, 176);  // 33 behind the missing 142
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(released.back(), 175);

  // Awaited again: a fresh gap waits 2 s, then is skipped with reason timeout.
  awaiting = true;
  give(177);
  scheduler.advance(1.99);
  EXPECT_EQ(gaps, 1);
  scheduler.advance(0.02);
  EXPECT_EQ(gaps, 2);
  EXPECT_EQ(released.back(), 177);
}

TEST_F(VideoUniReorderBufferTest, HoldUntilResolvedWaitsEightSeconds) {
  buffer->setHoldsUntilResolved(true);
  give(0);
  EXPECT_EQ(buffer->heldGapAge(), std::nullopt);
  give(2);
  scheduler.advance(3.0);
  EXPECT_EQ(buffer->heldGapAge(), std::optional<double>(3.0));
  resolve(1);  // the slot fills after more than 50 ms: the held line
  EXPECT_EQ(released, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(buffer->heldGapAge(), std::nullopt);
  EXPECT_EQ(log.lines(kLabel),
            (std::vector<std::string>{"TavrelMac:camera reorder held seq=1 for 3000ms (bound 8000ms) slot=other"}));

  giveRange(4, 1028);  // 1024 behind the missing 3
  scheduler.advance(7.99);
  EXPECT_EQ(released.size(), 2u);
  scheduler.advance(0.02);
  EXPECT_EQ(released.size(), 1026u);
  EXPECT_EQ(log.lines(kLabel).back(), "TavrelMac:camera reorder gap skip low=3 target=4 reason=backstop");

  give(1029);
  giveRange(1030, 2055);  // 1025 behind the missing 1028: past even this limit
  EXPECT_EQ(log.lines(kLabel).back(), "TavrelMac:camera reorder gap skip low=1028 target=1029 reason=depth");
  EXPECT_EQ(released.back(), 2054);
}

TEST_F(VideoUniReorderBufferTest, SlotsWithoutFramesAndMovingTheStart) {
  // Bodies that do not decode or carry another kind settle their slot.
  buffer->handleFrameBody(ByteBuffer(Bytes{0xff, 1, 2}), 0);
  buffer->handleFrameBody(ByteBuffer(TavrelBinaryCodec::encode(msg::VideoFrame{frame(1)})), 1);
  buffer->handleFrameBody(ByteBuffer(), 2);
  scheduler.runUntilIdle();
  give(3);
  EXPECT_EQ(released, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(byteCounts.size(), 1u);

  resolve(1);  // below the watermark: ignored
  give(5);
  resolve(4);  // at the watermark: the pass goes on without a frame
  EXPECT_EQ(released, (std::vector<std::int64_t>{3, 5}));

  buffer->start(3);  // at or below the watermark: nothing
  give(7);
  buffer->start(8);  // passes 6 and drops 7, without a gap report
  scheduler.runUntilIdle();
  EXPECT_EQ(released, (std::vector<std::int64_t>{3, 5}));
  give(8);
  EXPECT_EQ(released, (std::vector<std::int64_t>{3, 5, 8}));
  EXPECT_EQ(gaps, 0);

  // Frames below the delivery floor are settled but not handed on; the floor never drops.
  buffer->discardReleases(12);
  buffer->discardReleases(10);
  give(9);
  give(10, true);
  give(11);
  give(12);
  EXPECT_EQ(released, (std::vector<std::int64_t>{3, 5, 8, 12}));
  EXPECT_EQ(log.lines(kLabel),
            (std::vector<std::string>{"TavrelMac:camera reorder dropped a keyframe of a closed connection seq=10 floor=12"}));
  scheduler.advance(1.0);
  EXPECT_EQ(gaps, 0);
}

TEST(VideoUniReorderBufferKinds, AcceptsOnlyTheExpectedKind) {
  ManualScheduler scheduler;
  for (TavrelMessageType expecting :
       {TavrelMessageType::videoFrame, TavrelMessageType::cameraFrame, TavrelMessageType::ping}) {
    auto buffer = VideoUniReorderBuffer::make(expecting, "quolm.tavrel.p2p.video", "TavrelMac:video", scheduler,
                                              scheduler);
    std::vector<bool> released;
    buffer->setFrameHandler([&](VideoFrameData f) { released.push_back(f.isKeyFrame); });
    buffer->handleFrameBody(ByteBuffer(TavrelBinaryCodec::encode(msg::VideoFrame{frame(0, true)})), 0);
    buffer->handleFrameBody(ByteBuffer(TavrelBinaryCodec::encode(msg::CameraFrame{frame(1, false)})), 1);
    scheduler.runUntilIdle();
    if (expecting == TavrelMessageType::videoFrame) {
      EXPECT_EQ(released, (std::vector<bool>{true}));
    } else if (expecting == TavrelMessageType::cameraFrame) {
      EXPECT_EQ(released, (std::vector<bool>{false}));
    } else {
      EXPECT_TRUE(released.empty());
    }
    buffer.reset();
    scheduler.runUntilIdle();
  }
}

}  // namespace
}  // namespace tavrel
